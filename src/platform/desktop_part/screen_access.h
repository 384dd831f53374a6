// Whether this process may capture the screen.
//
// On macOS screen recording is a privacy permission that the system grants
// per application; on Linux under X11 there is no such permission: a client
// that can open the display and read a pixel of the root window can capture
// the screen. That read is the proof.
#pragma once

namespace korvel {

// Opens the X display named by DISPLAY and reads one pixel of its root
// window. False when DISPLAY is unset, the display cannot be opened or the
// read fails. Blocking (one round trip); safe from any thread.
bool screen_grab_works();

}  // namespace korvel
