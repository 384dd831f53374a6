// The desktop application's entry in its own shared object (korvel-desktop.so,
// beside the executable). Only the desktop mode loads it, so the command-line
// modes never map GTK, WebKitGTK, X11 or PulseAudio.
#pragma once

// The symbol the executable looks up after loading the desktop part.
#define KORVEL_DESKTOP_ENTRY "korvel_run_desktop"
// The desktop part's file name, beside the executable.
#define KORVEL_DESKTOP_FILE "korvel-desktop.so"

extern "C" {
// Runs the desktop application; never returns (the shell ends the process).
[[noreturn]] __attribute__((visibility("default"))) void korvel_run_desktop();
}
