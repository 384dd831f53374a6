#include "platform/desktop_part/x11_connection.h"

#include <mutex>
#include <set>

namespace korvel {
namespace {

std::mutex errors_mu;
std::set<Display*> own_displays;       // guarded by errors_mu
std::set<Display*> displays_in_error;  // guarded by errors_mu
XErrorHandler next_handler = nullptr;  // written once, before any of ours can fail

int record_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> l(errors_mu);
    if (own_displays.contains(display)) {
      displays_in_error.insert(display);
      return 0;
    }
  }
  return next_handler != nullptr ? next_handler(display, event) : 0;
}

// The connection itself; null when DISPLAY is unset or names no server.
Display* open_display() {
  std::lock_guard<std::mutex> l(x_connection_setup_mutex());
  return XOpenDisplay(nullptr);
}

}  // namespace

std::mutex& x_connection_setup_mutex() {
  static std::mutex mu;
  return mu;
}

X11Connection::X11Connection() : display_(open_display()) {
  if (display_ == nullptr) return;
  static std::once_flag installed;
  std::call_once(installed, [] { next_handler = XSetErrorHandler(record_error); });
  std::lock_guard<std::mutex> l(errors_mu);
  own_displays.insert(display_);
}

X11Connection::~X11Connection() {
  if (display_ == nullptr) return;
  {
    std::lock_guard<std::mutex> l(errors_mu);
    own_displays.erase(display_);
    displays_in_error.erase(display_);
  }
  XCloseDisplay(display_);
}

bool X11Connection::sync_failed() {
  XSync(display_, False);
  std::lock_guard<std::mutex> l(errors_mu);
  return displays_in_error.erase(display_) > 0;
}

}  // namespace korvel
