// Global keyboard shortcuts: a key combination that reaches the application
// whichever window has the keyboard focus, with both its press and its
// release reported.
//
// Linux layer: X11 only (no Wayland). Each combination is grabbed with
// XGrabKey on the root window of a connection of this object's own, once for
// every state of the lock keys (Caps Lock, Num Lock, Scroll Lock), so that a
// lit lock key does not hide it. Detectable auto-repeat is switched on for
// that connection, and a combination already down is not reported again, so
// holding the keys reports one press and one release.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace korvel {

enum class KeyState { kPressed, kReleased };

// Called on the shortcuts' own thread; may register and unregister shortcuts
// (those calls then run at once) but must not destroy the GlobalShortcuts.
using ShortcutHandler = std::function<void(KeyState)>;

class GlobalShortcuts {
 public:
  // Connects to the X display `display_name` (null: $DISPLAY) and starts the
  // thread that reads its key events. Fails with "global shortcuts: cannot
  // open the X display <name>" when there is no X server to talk to.
  [[nodiscard]] static Result<std::unique_ptr<GlobalShortcuts>> open(const char* display_name = nullptr);

  // Stops the thread and closes the connection, which releases every grab.
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Parses `accelerator` (platform/desktop_part/accelerator.h) and grabs it; from then on
  // `handler` gets kPressed once when the combination goes down and
  // kReleased once when its key comes up (whatever the modifiers do
  // meanwhile). Fails, with nothing left grabbed, with the parse error;
  // "<accelerator> is already registered" (the same combination, however
  // spelled); "the key <key> is not on this keyboard"; "another application
  // already uses <accelerator>" when another X client holds the combination;
  // "global shortcuts: the X display refused <accelerator> (<X error>)" for
  // any other refusal. Safe from any thread.
  [[nodiscard]] Status register_shortcut(std::string_view accelerator, ShortcutHandler handler);

  // Ungrabs a registered combination. Fails with the parse error or
  // "<accelerator> is not registered". Safe from any thread.
  [[nodiscard]] Status unregister_shortcut(std::string_view accelerator);

  // Whether the combination is registered here (false for text that does
  // not parse).
  bool is_registered(std::string_view accelerator);

  struct Impl;

 private:
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
