// The entry of the part `desktop` (korvel-desktop.so, beside the executable):
// the desktop application. Only the desktop mode loads it, so the
// command-line modes never map GTK, WebKitGTK, X11 or PulseAudio.
#pragma once

#include "base/part.h"

namespace korvel {

// What the executable looks up to run the desktop application.
inline constexpr PartEntry kDesktopEntry = {"desktop", "korvel_run_desktop"};

}  // namespace korvel

extern "C" {
// Runs the desktop application; never returns (the shell ends the process).
[[noreturn]] __attribute__((visibility("default"))) void korvel_run_desktop();
}
