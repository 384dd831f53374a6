// A look at the test display's top-level windows through Xlib: find one by
// its title, whether it is shown, and the close request a window manager
// sends when the user clicks the close button.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's Status macro would otherwise rename base/result.h's Status in the
// files compiled after this header.
#undef Status

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace korvel::testing {

class X11Windows {
 public:
  explicit X11Windows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~X11Windows() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The top-level window titled `title` (shown or not), or 0. Windows
  // smaller than 50 pixels (the toolkit's hidden leader window) do not count.
  Window find(const std::string& title) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (title_of(children[i]) == title && XGetWindowAttributes(display_, children[i], &attrs) && attrs.width >= 50 &&
          attrs.height >= 50) {
        found = children[i];
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool shown(Window w) {
    XWindowAttributes attrs;
    return w != 0 && XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
  }

  // What the close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
  void request_close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Polls `condition` until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
  }

 private:
  std::string title_of(Window w) {
    XTextProperty prop;
    std::string title;
    if (XGetWMName(display_, w, &prop) && prop.value) {
      title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
      XFree(prop.value);
    }
    return title;
  }

  Display* display_;
};

}  // namespace korvel::testing
