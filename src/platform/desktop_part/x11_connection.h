// A connection of our own to the X server named by DISPLAY, for the platform
// layer's X11 code only. Xlib's default error handler ends the process, and
// a window can vanish between any two requests: errors on these connections
// are recorded on the connection and otherwise ignored; any other
// connection's errors go to the handler that was installed before.
#pragma once

#include <X11/Xlib.h>

#include "platform/desktop_part/x11_setup.h"

namespace korvel {

class X11Connection {
 public:
  X11Connection();  // check with bool(); opens under x_connection_setup_mutex
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

  // Waits for every request sent so far; true when one of them failed since
  // the last call.
  bool sync_failed();

 private:
  Display* display_;
};

}  // namespace korvel
