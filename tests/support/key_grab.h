// Whether another X client could grab a key combination now: a grab held
// elsewhere (by the application under test) refuses it.
#pragma once

#include <X11/Xlib.h>
// Xlib's Status macro would otherwise rename base/result.h's Status in the
// files compiled after this header.
#undef Status

#include <string>

namespace korvel::testing {

// Opens its own connection to `display`, tries the grab and closes the
// connection again, which lets go of the probe's own grab at once.
inline bool key_free_for_others(const std::string& display, KeySym key, unsigned modifiers) {
  Display* other = XOpenDisplay(display.c_str());
  if (other == nullptr) return false;
  static bool refused;
  refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  XGrabKey(other, XKeysymToKeycode(other, key), modifiers, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  return !refused;
}

}  // namespace korvel::testing
