/*
 * Finds out whether the screen can be read by fetching a single pixel of the root window over a
 * connection opened for the test.
 */
#include "platform/desktop_part/screen_access.h"

#include <X11/Xutil.h>

#include "platform/desktop_part/x11_connection.h"

namespace korvel {

bool screen_grab_works() {
  X11Connection conn;
  if (!conn) return false;
  XImage* image = XGetImage(conn.get(), DefaultRootWindow(conn.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool failed = conn.sync_failed();
  if (image != nullptr) XDestroyImage(image);
  return image != nullptr && !failed;
}

}  // namespace korvel
