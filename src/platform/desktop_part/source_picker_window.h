// The source picker window: a small window of our own (GTK 3) listing the
// displays, windows and applications that a call can capture, with Share and
// Cancel. Linux has no system picker for X11 sessions.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/desktop_part/screen_capture.h"

namespace korvel {

// What the user chose in the window.
struct PickerChoice {
  enum class Kind { kDisplay, kWindow, kApplication } kind = Kind::kDisplay;
  int screen = 0;           // kDisplay
  WindowInfo window;        // kWindow
  std::string wm_class;     // kApplication
  std::string app_name;     // kApplication: the name shown (WM_CLASS class part)
  std::uint32_t width = 0;  // content size in pixels at the moment of the choice
  std::uint32_t height = 0;
};

// A choice, none when cancelled (or the window closed), or the failure.
using PickerWindowDone = std::function<void(Result<std::optional<PickerChoice>>)>;

// Shows the window on the picker's own GTK thread (or the application's, see
// below) and returns at once; `done` is called exactly once on that thread. Fails with "Picker failed" when no
// display can be opened, the content cannot be listed or GTK has not started
// on its thread within 30 seconds; never waits longer.
[[nodiscard]] Status show_source_picker_window(PickerWindowDone done);

// For a process whose own main loop runs GTK (the desktop shell): call once
// GTK started there, before a picker is shown. Pickers are then made by that
// loop, with `done` called on its thread, and no GTK thread of the picker's
// own is started (GTK must be used from one thread only).
void use_application_gtk_loop_for_picker();

}  // namespace korvel
