// What the screen capture expects of the platform: the displays, windows and
// applications that can be shared, the title of one window, and a grabber
// that reads the current picture of one of them as BGRA pixels.
//
// On Linux this is X11 (the server named by DISPLAY). Windows are the
// viewable top-level client windows: the window manager's _NET_CLIENT_LIST
// when it keeps one, else the root's viewable children. A window's title is
// its _NET_WM_NAME (UTF-8), else WM_NAME; its application is the class part
// of WM_CLASS. An application's picture is the bounding box of its viewable
// windows, read from the root window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/screen_target.h"

namespace korvel {

struct DisplayInfo {
  int screen = 0;  // X screen number
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowInfo {
  std::uint32_t id = 0;              // X window id
  std::optional<std::string> title;  // none when the window has no name property
  std::string wm_instance;           // WM_CLASS instance part, empty when missing
  std::string wm_class;              // WM_CLASS class part, empty when missing
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ScreenContent {
  std::vector<DisplayInfo> displays;
  std::vector<WindowInfo> windows;  // bottom to top in stacking order
};

// Lists what can be shared. Fails with "screen: no display (DISPLAY is not
// set or the X server cannot be reached)". Blocking; any thread.
[[nodiscard]] Result<ScreenContent> list_screen_content();

// The title of one window (_NET_WM_NAME, else WM_NAME, invalid UTF-8
// replaced by U+FFFD); none when the window is gone, has no title, or the
// display cannot be opened. Blocking (a few round trips); any thread.
std::optional<std::string> x11_window_title(std::uint32_t window);

// One picture: 4 bytes per pixel in the order blue, green, red, unused;
// rows top first, `stride` bytes apart (stride >= 4 * width).
struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;  // stride * height bytes
};

// Reads pictures of one target over a connection of its own, through the
// MIT shared-memory extension when the server offers it, else XGetImage.
// Used by one thread at a time.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // The target's current size in pixels (0 x 0 when it has vanished).
  virtual std::pair<std::uint32_t, std::uint32_t> size() = 0;
  // Reads the target's current picture into `out` (resized as needed).
  // Fails with "screen: <what> could not be read" when the target is gone,
  // unmapped or has no area.
  [[nodiscard]] virtual Status grab(BgraImage& out) = 0;
};

// Opens a grabber. Fails when the display cannot be opened or the target
// does not exist.
[[nodiscard]] Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(const ScreenTarget& target);

// Scales `in` to `width` x `height` into `out` (stride 4 * width), each
// output pixel the mean of up to 2 x 2 source pixels around its centre; a
// same-size copy drops the row padding.
void scale_bgra(const BgraImage& in, std::uint32_t width, std::uint32_t height, BgraImage& out);

}  // namespace korvel
