// The quick-ask panel's behaviour: opening and closing it (`field_toggle`),
// fitting its height (`field_height`), its global shortcut
// (`set_field_shortcut`, the command `field_hotkey`) and the Escape key that
// closes it while it is shown.
//
// Openings and closings go through toggle(): its window work runs on the
// main thread and a short-lived worker waits (at most 3 s) for the outcome,
// then tells the pages (`field-shown`) and binds or releases Escape. A panel
// hidden any other way (the window manager's close, Alt+F4) is noticed by
// the window's own hide and released the same way, so Escape is never left
// grabbed behind a hidden panel. Every hide also turns the voice microphone
// off. Escape follows the state the last toggle left the panel in, whatever
// order the workers of quick successive toggles finish in; while an answer is
// being spoken it first hushes the answer (`field-hush`), and only the next
// Escape hides the panel. Changes of the shortcut are serialised: a change
// that fails keeps the previous shortcut, and the pages learn the shortcut in
// use and whether it works (`field-shortcut`, shortcut_state()).
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/desktop_part/global_shortcuts.h"
#include "shell/desktop_part/app.h"

namespace korvel {

// The quick-ask window's label, the page's name for it too.
inline constexpr const char* kFieldLabel = "field";

class QuickAsk : public std::enable_shared_from_this<QuickAsk> {
 public:
  // Acts on `app`'s window "field"; `app` outlives this object and every
  // toggle. `shortcuts` may be null (no X display): the shortcut calls then
  // fail with `no_shortcuts_why` and Escape is never bound.
  QuickAsk(App& app, std::shared_ptr<GlobalShortcuts> shortcuts, std::string no_shortcuts_why = {});

  // Shows the panel at the top right of its monitor with the keyboard focus,
  // or hides it. Never waits and never fails to its caller; any thread.
  void toggle();

  // Fits the panel's height to `wanted` points and answers the room it has
  // (field_fit); without the window, `wanted` unchanged. Any thread: waits
  // for the main thread, for at most 3 s (then answers as without window).
  double fit_height(double wanted);

  // Moves the panel to the top right of its monitor. Main thread only.
  void place();

  // Makes `accelerator` the shortcut that toggles the panel. On failure (a
  // text that does not parse, a combination another application holds, a
  // combination without Control, Alt or Super, which would take a key that
  // is typed) the previous shortcut stays registered. Changes are
  // serialised. Emits `field-shortcut` with shortcut_state() afterwards,
  // success or not. Any thread (the registration is answered by the
  // shortcuts' own thread, not by the event loop).
  [[nodiscard]] Status set_shortcut(const std::string& accelerator);

  // The shortcut for the pages to show: {accelerator, working, why}. The
  // registered one with working true and why ""; without one, the last one
  // asked for with working false and the reason it does not work.
  Json shortcut_state();

  // The quick-ask page tells whether an answer is being spoken: Escape then
  // hushes it instead of hiding the panel. Any thread.
  void set_speaking(bool speaking);

  // Called on the main thread when the panel's window has been hidden, by a
  // toggle or by anything else (the window manager's close).
  void on_hidden();

  // The shortcut's handler: `field-key` true or false, and a toggle on press.
  void on_shortcut(KeyState state);

  // Whether Escape is bound now.
  bool escape_bound();

 private:
  bool toggle_on_main();
  void finish_toggle(std::shared_future<bool> reply);
  void sync_escape();
  void on_escape();
  void announce_shortcut();
  [[nodiscard]] Status change_shortcut(const std::string& accelerator);

  GtkWindow* field_window() const;  // main thread

  App& app_;
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  std::string no_shortcuts_why_;

  // Written by each main-thread toggle: whether it left the panel shown;
  // cleared by on_hidden too.
  std::atomic<bool> shown_{false};
  // Set by the page while an answer is spoken; Escape then hushes first.
  std::atomic<bool> speaking_{false};

  std::mutex escape_mu_;       // serialises binding and releasing Escape
  bool escape_bound_ = false;  // guarded by escape_mu_

  std::mutex shortcut_mu_;           // serialises shortcut changes
  std::optional<std::string> held_;  // guarded by shortcut_mu_: the registered shortcut
  std::string asked_;                // guarded by shortcut_mu_: the last one asked for
  std::string why_;                  // guarded by shortcut_mu_: why no shortcut works, when none does
};

// The quick-ask panel of the running desktop application, or null outside it
// (the command-line modes, before the set-up). Any thread.
std::shared_ptr<QuickAsk> running_quick_ask();
// Installs it; the desktop set-up does, once.
void set_running_quick_ask(std::shared_ptr<QuickAsk> quick_ask);

}  // namespace korvel
