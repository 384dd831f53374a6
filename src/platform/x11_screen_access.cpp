#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

#include "platform/screen_access.h"

namespace korvel {
namespace {

// Xlib's default error handler ends the process. While a probe runs, errors
// on the probe's own connection are swallowed and every other connection's
// go to the handler that was installed before; the handler is process-wide,
// so probes take turns.
std::mutex probe_mu;
Display* probe_display = nullptr;  // guarded by probe_mu
XErrorHandler previous_handler = nullptr;  // guarded by probe_mu

int probe_error_handler(Display* display, XErrorEvent* event) {
  if (display == probe_display) return 0;
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

}  // namespace

bool screen_grab_works() {
  Display* display = XOpenDisplay(nullptr);  // null: DISPLAY, unset gives null
  if (display == nullptr) return false;
  std::lock_guard<std::mutex> l(probe_mu);
  probe_display = display;
  previous_handler = XSetErrorHandler(probe_error_handler);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool ok = image != nullptr;
  if (image != nullptr) XDestroyImage(image);
  XSync(display, False);  // errors of the probe arrive before the handler goes
  XSetErrorHandler(previous_handler);
  probe_display = nullptr;
  XCloseDisplay(display);
  return ok;
}

}  // namespace korvel
