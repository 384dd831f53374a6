// The X11 screen layer: listing, titles and grabbing (see screen_capture.h).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "platform/desktop_part/screen_capture.h"
#include "platform/desktop_part/x11_connection.h"

namespace korvel {
namespace {

constexpr const char* kNoDisplay = "screen: no display (DISPLAY is not set or the X server cannot be reached)";

// Latin-1 byte values equal their Unicode code points, so a byte from 0x80 up becomes exactly two
// UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME. An empty _NET_WM_NAME still
// counts as a title and stops the fallback; nullopt means neither property could be read.
std::optional<std::string> title_of(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  // The length limit counts 32-bit units, so up to 256 KiB are read. The call also succeeds when
  // the property is missing or has another type, hence the checks of type and format before the
  // bytes are used.
  if (XGetWindowProperty(d, w, net_name, 0, 1 << 16, False, utf8, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && actual == utf8 && format == 8) {
    title = lossy_utf8(std::string_view(reinterpret_cast<char*>(data), count));
  }
  if (data != nullptr) XFree(data);
  if (title) return title;
  XTextProperty name{};
  if (XGetWMName(d, w, &name) != 0 && name.value != nullptr) {
    const std::string_view bytes(reinterpret_cast<char*>(name.value), name.nitems);
    // The STRING type is defined as Latin-1; text in another encoding is only forced into valid
    // UTF-8, not converted.
    title = name.encoding == XA_STRING ? latin1_to_utf8(bytes) : lossy_utf8(bytes);
    XFree(name.value);
  }
  return title;
}

// Returns the instance name first and the class name second, both empty when the window has no
// class hint. Xlib allocates the two strings separately, so each is freed on its own.
std::pair<std::string, std::string> class_of(Display* d, Window w) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return {};
  std::pair<std::string, std::string> names{hint.res_name ? lossy_utf8(hint.res_name) : "",
                                            hint.res_class ? lossy_utf8(hint.res_class) : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return names;
}

// The window manager's client list, else the root's children.
std::vector<Window> top_level_windows(Display* d, Window root) {
  std::vector<Window> windows;
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, list, 0, 1 << 16, False, XA_WINDOW, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count > 0) {
    // Xlib hands out format-32 properties as an array of C longs, which are 8 bytes each on 64-bit
    // Linux; reading them as 32-bit integers would split every id in two.
    const unsigned long* ids = reinterpret_cast<const unsigned long*>(data);
    windows.assign(ids, ids + count);
  }
  if (data != nullptr) XFree(data);
  if (!windows.empty()) return windows;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root_back, &parent, &children, &n) != 0 && children != nullptr) {
    windows.assign(children, children + n);
    XFree(children);
  }
  return windows;
}

// Where a viewable window lies on its screen, clipped to the screen.
struct Area {
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
  int inner_x = 0, inner_y = 0;  // the same corner in the window's own coordinates
};

// Returns nullopt for a window that is gone, unmapped or wholly off its screen. Example: a 200
// wide window at x = -30 gives x = 0, width = 170 and inner_x = 30, so a grab starts at the first
// column that is on the screen.
std::optional<Area> visible_area(Display* d, Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable) return std::nullopt;
  int rx = 0, ry = 0;
  Window child = 0;
  // The window's own x and y are relative to its parent, often a window manager's frame, so its
  // origin is translated to root coordinates instead.
  if (XTranslateCoordinates(d, w, a.root, 0, 0, &rx, &ry, &child) == 0) return std::nullopt;
  const int sw = WidthOfScreen(a.screen), sh = HeightOfScreen(a.screen);
  const int x0 = std::max(rx, 0), y0 = std::max(ry, 0);
  const int x1 = std::min(rx + a.width, sw), y1 = std::min(ry + a.height, sh);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Area{x0, y0, x1 - x0, y1 - y0, x0 - rx, y0 - ry};
}

std::vector<WindowInfo> list_windows(Display* d) {
  std::vector<WindowInfo> out;
  for (int s = 0; s < ScreenCount(d); ++s) {
    for (Window w : top_level_windows(d, RootWindow(d, s))) {
      XWindowAttributes a{};
      // Override-redirect windows bypass the window manager, as menus and tooltips do. They can
      // turn up when the list comes from the root's children. A window that vanished since then
      // fails the attribute call and is skipped too.
      if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable || a.override_redirect) continue;
      WindowInfo info;
      info.id = static_cast<std::uint32_t>(w);
      info.title = title_of(d, w);
      std::tie(info.wm_instance, info.wm_class) = class_of(d, w);
      info.width = static_cast<std::uint32_t>(a.width);
      info.height = static_cast<std::uint32_t>(a.height);
      out.push_back(std::move(info));
    }
  }
  return out;
}

// The bounding box of an application's viewable windows on the first screen.
std::optional<Area> application_area(Display* d, const std::string& wm_class) {
  std::optional<Area> box;
  for (Window w : top_level_windows(d, DefaultRootWindow(d))) {
    if (class_of(d, w).second != wm_class) continue;
    const std::optional<Area> a = visible_area(d, w);
    if (!a) continue;
    if (!box) {
      box = *a;
      continue;
    }
    // The right and bottom edges must be taken before x and y move, since they depend on the old
    // corner. Joining x = 100, width 200 with x = 50, width 100 gives the edge 300, then x = 50
    // and width = 250.
    const int x1 = std::max(box->x + box->width, a->x + a->width);
    const int y1 = std::max(box->y + box->height, a->y + a->height);
    box->x = std::min(box->x, a->x);
    box->y = std::min(box->y, a->y);
    box->width = x1 - box->x;
    box->height = y1 - box->y;
  }
  if (box) {
    // The box is read from the root window, so the inner corner is the root corner, not that of
    // the window that started the box.
    box->inner_x = box->x;
    box->inner_y = box->y;
  }
  return box;
}

// Grabs one target over a connection of its own. The target is located again on each size() and
// grab(), so a moved or resized window is followed. Pixels come through a shared memory image kept
// between grabs of equal size, or through XGetImage when that path fails. open() has to succeed
// before anything else is called.
class X11Grabber final : public ScreenGrabber {
 public:
  explicit X11Grabber(ScreenTarget target) : target_(std::move(target)) {}
  // The destructor body runs before the members are destroyed, so conn_ is still open for the
  // detach request.
  ~X11Grabber() override { drop_shm(); }

  // This only asks whether the server knows the extension. Whether it can really attach our memory
  // shows at the first grab, in make_shm().
  bool open() {
    if (!conn_) return false;
    use_shm_ = XShmQueryExtension(conn_.get()) != 0;
    return true;
  }

  // Reports 0 by 0 when the target cannot be located; open_screen_grabber() relies on that to turn
  // down a source.
  std::pair<std::uint32_t, std::uint32_t> size() override {
    Drawable drawable = 0;
    const std::optional<Area> a = area(drawable);
    if (!a) return {0, 0};
    return {static_cast<std::uint32_t>(a->width), static_cast<std::uint32_t>(a->height)};
  }

  Status grab(BgraImage& out) override {
    Drawable drawable = 0;
    const std::optional<Area> a = area(drawable);
    if (!a) return fail("screen: " + what() + " could not be read");
    // A failed shared memory grab falls through to XGetImage within the same call, so the caller
    // sees an error only when both ways fail.
    if (use_shm_ && grab_shm(drawable, *a, out)) return {};
    XImage* image = XGetImage(conn_.get(), drawable, a->inner_x, a->inner_y, static_cast<unsigned>(a->width),
                              static_cast<unsigned>(a->height), AllPlanes, ZPixmap);
    const bool failed = conn_.sync_failed();
    if (image == nullptr || failed) {
      if (image != nullptr) XDestroyImage(image);
      return fail("screen: " + what() + " could not be read");
    }
    Status st = copy_out(image, out);
    XDestroyImage(image);
    return st;
  }

 private:
  std::string what() const {
    switch (target_.kind) {
      case ScreenTarget::Kind::kDisplay:
        return "the display";
      case ScreenTarget::Kind::kWindow:
        return "the window";
      case ScreenTarget::Kind::kApplication:
        return "the application";
    }
    return "the source";
  }

  // Sets `drawable` together with the area because inner_x and inner_y are coordinates within that
  // drawable: the window itself for a window target, the root for the other two.
  std::optional<Area> area(Drawable& drawable) {
    Display* d = conn_.get();
    switch (target_.kind) {
      case ScreenTarget::Kind::kDisplay: {
        // Xlib's screen macros index an array without a bounds check, so a stale or wrong screen
        // number has to be stopped here.
        if (target_.screen < 0 || target_.screen >= ScreenCount(d)) return std::nullopt;
        drawable = RootWindow(d, target_.screen);
        return Area{0, 0, DisplayWidth(d, target_.screen), DisplayHeight(d, target_.screen), 0, 0};
      }
      case ScreenTarget::Kind::kWindow: {
        drawable = target_.window;
        std::optional<Area> a = visible_area(d, target_.window);
        if (conn_.sync_failed()) return std::nullopt;  // the window is gone
        return a;
      }
      case ScreenTarget::Kind::kApplication: {
        // Reading the root means that whatever else shows inside the bounding box is part of the
        // picture as well.
        drawable = DefaultRootWindow(d);
        return application_area(d, target_.wm_class);
      }
    }
    return std::nullopt;
  }

  // Copies the rows with their padding and records the image's own stride, so readers must step by
  // `stride`, not by 4 * width. The copy is deep: the caller may destroy or reuse the image
  // afterwards.
  static Status copy_out(const XImage* image, BgraImage& out) {
    if (image->bits_per_pixel != 32) return fail("screen: unsupported pixel format");
    out.width = static_cast<std::uint32_t>(image->width);
    out.height = static_cast<std::uint32_t>(image->height);
    out.stride = static_cast<std::size_t>(image->bytes_per_line);
    const auto* data = reinterpret_cast<const std::uint8_t*>(image->data);
    out.pixels.assign(data, data + out.stride * out.height);
    return {};
  }

  // False sends grab() to XGetImage for this picture. Only a failed make_shm() switches shared
  // memory off for good; a failed read leaves it on for the next grab.
  bool grab_shm(Drawable drawable, const Area& a, BgraImage& out) {
    Display* d = conn_.get();
    // The image and its segment fit one size exactly, so a resized target needs a new pair.
    if (shm_image_ == nullptr || shm_image_->width != a.width || shm_image_->height != a.height) {
      drop_shm();
      if (!make_shm(a.width, a.height)) {
        use_shm_ = false;  // the server refused: XGetImage from now on
        return false;
      }
    }
    const Bool ok = XShmGetImage(d, drawable, shm_image_, a.inner_x, a.inner_y, AllPlanes);
    if (!ok || conn_.sync_failed()) return false;
    return copy_out(shm_image_, out).has_value();
  }

  // Creates the image header first, because its bytes_per_line determines the segment size, then
  // the segment, the local mapping and the server's attachment. Each failure after the header goes
  // through drop_shm(), which copes with a half-built state.
  bool make_shm(int width, int height) {
    Display* d = conn_.get();
    const int screen = DefaultScreen(d);
    shm_image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                 nullptr, &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (shm_image_ == nullptr) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_image_->bytes_per_line) * shm_image_->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return drop_shm(), false;
    shm_.shmaddr = shm_image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // shmat reports failure as -1, not null. Resetting to null keeps drop_shm() from detaching a
    // bad address and makes it remove the segment, which is not yet marked for removal at this
    // point.
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = shm_image_->data = nullptr;
      return drop_shm(), false;
    }
    shm_.readOnly = False;
    const Bool attached = XShmAttach(d, &shm_);
    // Marked for removal now: it goes once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached || conn_.sync_failed()) return drop_shm(), false;
    // Set only after the server has accepted the segment, so that drop_shm() never asks it to
    // detach one it refused.
    attached_ = true;
    return true;
  }

  // Undoes make_shm() from whatever stage it reached; without an image there is nothing to undo
  // and it returns at once.
  void drop_shm() {
    if (shm_image_ == nullptr) return;
    if (attached_) {
      XShmDetach(conn_.get(), &shm_);
      // Waits until the server has processed the detach before the memory is unmapped here.
      XSync(conn_.get(), False);
    }
    attached_ = false;
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    // A null address means the mapping never succeeded, so make_shm() did not get as far as
    // marking the segment; without this it would outlive the process.
    if (shm_.shmid >= 0 && shm_.shmaddr == nullptr) shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_image_->data = nullptr;  // not Xlib's to free
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    shm_ = XShmSegmentInfo{};
    // Zero is a valid segment id, so the cleared struct needs -1 to mean "none".
    shm_.shmid = -1;
  }

  ScreenTarget target_;
  X11Connection conn_;
  bool use_shm_ = false;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  bool attached_ = false;
};

}  // namespace

// Fails only when there is no display. Each display is stored with its X screen index, the
// numbering that X11Grabber expects in its target.
Result<ScreenContent> list_screen_content() {
  X11Connection conn;
  if (!conn) return fail(kNoDisplay);
  ScreenContent content;
  Display* d = conn.get();
  for (int s = 0; s < ScreenCount(d); ++s) {
    content.displays.push_back(
        {s, static_cast<std::uint32_t>(DisplayWidth(d, s)), static_cast<std::uint32_t>(DisplayHeight(d, s))});
  }
  content.windows = list_windows(d);
  [[maybe_unused]] bool vanished = conn.sync_failed();  // a window that went mid-listing is simply left out
  return content;
}

// nullopt covers three cases alike: no display, a window that is gone and a window without a
// readable title.
std::optional<std::string> x11_window_title(std::uint32_t window) {
  X11Connection conn;
  if (!conn) return std::nullopt;
  std::optional<std::string> title = title_of(conn.get(), window);
  if (conn.sync_failed()) return std::nullopt;  // the window is gone
  return title;
}

Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(const ScreenTarget& target) {
  auto grabber = std::make_unique<X11Grabber>(target);
  if (!grabber->open()) return fail(kNoDisplay);
  // Locating the source once here rejects a closed, unmapped or off-screen one right away instead
  // of at the first grab.
  const auto [w, h] = grabber->size();
  if (w == 0 || h == 0) return fail("screen: the chosen source is no longer on the screen");
  return std::unique_ptr<ScreenGrabber>(std::move(grabber));
}

// Each output pixel averages a 2 by 2 block of source pixels found from the pixel's centre. `in`
// and `out` must be different images, since `out` is resized before `in` is read.
void scale_bgra(const BgraImage& in, std::uint32_t width, std::uint32_t height, BgraImage& out) {
  out.width = width;
  out.height = height;
  out.stride = 4ull * width;
  out.pixels.resize(out.stride * height);
  // Without this, in.height - 1 and in.width - 1 below would wrap around for an empty source.
  if (in.width == 0 || in.height == 0) {
    std::fill(out.pixels.begin(), out.pixels.end(), 0);
    return;
  }
  if (in.width == width && in.height == height) {
    // Copied row by row because the source stride may include padding, while the output is packed.
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(out.pixels.data() + y * out.stride, in.pixels.data() + y * in.stride, out.stride);
    }
    return;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    // Maps the centre of row y into the source. From 4 rows to 2, y = 0 gives 1 * 4 / 4 = 1 and y
    // = 1 gives 3 * 4 / 4 = 3. The result stays below in.height, so only the following row needs
    // the clamp: here rows 1 and 2, then 3 twice.
    const std::uint64_t sy = (2ull * y + 1) * in.height / (2ull * height);
    const std::uint64_t sy2 = std::min<std::uint64_t>(sy + 1, in.height - 1);
    const std::uint8_t* r0 = in.pixels.data() + sy * in.stride;
    const std::uint8_t* r1 = in.pixels.data() + sy2 * in.stride;
    std::uint8_t* o = out.pixels.data() + y * out.stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t sx = (2ull * x + 1) * in.width / (2ull * width);
      const std::uint64_t sx2 = std::min<std::uint64_t>(sx + 1, in.width - 1);
      for (int b = 0; b < 4; ++b) {
        // Four bytes add up to at most 1020, so the sum cannot overflow and the quotient fits a
        // byte, rounded down.
        const unsigned sum = r0[4 * sx + b] + r0[4 * sx2 + b] + r1[4 * sx + b] + r1[4 * sx2 + b];
        o[4 * x + b] = static_cast<std::uint8_t>(sum / 4);
      }
    }
  }
}

}  // namespace korvel
