#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/launch_log.h"
#include "platform/desktop_part/accelerator.h"
#include "platform/desktop_part/global_shortcuts.h"
#include "platform/desktop_part/x11_connection.h"

// After our own headers: Xlib defines Status (ours is a type), min and max
// as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef min
#undef max

namespace korvel {

// Everything here runs on the shortcuts' own thread (`loop`), which alone
// uses the connection; other threads hand it jobs through `jobs`.
struct GlobalShortcuts::Impl {
  struct Grab {
    Accelerator accelerator;
    std::string text;  // accelerator_text(accelerator)
    KeyCode keycode = 0;
    unsigned x_modifiers = 0;
    std::shared_ptr<ShortcutHandler> handler;
  };
  using Key = std::pair<unsigned, std::uint32_t>;  // modifiers, keysym

  Display* display = nullptr;
  Window root = 0;
  int wake[2] = {-1, -1};  // a byte on wake[1] wakes the loop
  std::thread thread;

  std::mutex mu;  // guards jobs and stopping
  std::deque<std::function<void()>> jobs;
  bool stopping = false;

  // The loop's own state.
  std::map<Key, Grab> grabs;
  std::map<KeyCode, Key> down;  // keys of combinations that are down
  unsigned alt_mask = Mod1Mask, super_mask = Mod4Mask;
  std::vector<unsigned> lock_variants;  // every combination of the lock masks
  int x_error = 0;                      // the last error trapped on this connection

  ~Impl() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  bool on_loop_thread() const { return std::this_thread::get_id() == thread.get_id(); }

  // Runs `job` on the loop thread and waits for its answer; at once when
  // called there (a handler that changes the shortcuts).
  template <class F>
  auto run(F job) -> std::invoke_result_t<F> {
    if (on_loop_thread()) return job();
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(job));
    auto answer = task->get_future();
    {
      std::lock_guard<std::mutex> l(mu);
      jobs.push_back([task] { (*task)(); });
    }
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wake[1], &byte, 1);  // a full pipe already wakes it
    return answer.get();
  }

  // The modifier bits of Alt and Super, and of the lock keys that grabs
  // must ignore, read from the server's modifier map.
  void read_modifier_map() {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return;  // keep the usual bits
    auto mask_of = [&](KeySym sym) -> unsigned {
      const KeyCode code = XKeysymToKeycode(display, sym);
      if (code == 0) return 0;
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[m * map->max_keypermod + k] == code) return 1u << m;
        }
      }
      return 0;
    };
    if (unsigned m = mask_of(XK_Alt_L) | mask_of(XK_Alt_R)) alt_mask = m;
    if (unsigned m = mask_of(XK_Super_L) | mask_of(XK_Super_R)) super_mask = m;
    std::vector<unsigned> locks = {LockMask};
    for (unsigned m : {mask_of(XK_Num_Lock), mask_of(XK_Scroll_Lock)}) {
      if (m != 0 && m != LockMask) locks.push_back(m);
    }
    XFreeModifiermap(map);
    lock_variants = {0};
    for (unsigned lock : locks) {
      const size_t n = lock_variants.size();
      for (size_t i = 0; i < n; ++i) lock_variants.push_back(lock_variants[i] | lock);
    }
  }

  unsigned x_modifiers_of(unsigned modifiers) const {
    unsigned x = 0;
    if (modifiers & kModControl) x |= ControlMask;
    if (modifiers & kModAlt) x |= alt_mask;
    if (modifiers & kModShift) x |= ShiftMask;
    if (modifiers & kModSuper) x |= super_mask;
    return x;
  }

  // XGrabKey sends no reply, so its refusal comes back as an error on a
  // later round trip: XSync makes that trip at once and the trap below
  // catches the error for this connection only.
  int sync_errors() {
    x_error = 0;
    XSync(display, False);
    return x_error;
  }

  Status grab(const std::string& accelerator, ShortcutHandler handler) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    const Key key{parsed->modifiers, parsed->keysym};
    const std::string text = accelerator_text(*parsed);
    if (grabs.contains(key)) return fail(accelerator + " is already registered");
    const KeyCode keycode = XKeysymToKeycode(display, parsed->keysym);
    if (keycode == 0) return fail("the key " + parsed->key + " is not on this keyboard");
    Grab g{*parsed, text, keycode, x_modifiers_of(parsed->modifiers),
           std::make_shared<ShortcutHandler>(std::move(handler))};
    sync_errors();  // nothing earlier may be taken for this grab's answer
    for (unsigned variant : lock_variants) {
      XGrabKey(display, keycode, g.x_modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (const int error = sync_errors(); error != 0) {
      ungrab_x(g);
      if (error == BadAccess) return fail("another application already uses " + accelerator);
      return fail("global shortcuts: the X display refused " + accelerator + " (" + error_text(error) + ")");
    }
    grabs.emplace(key, std::move(g));
    return {};
  }

  void ungrab_x(const Grab& g) {
    for (unsigned variant : lock_variants) XUngrabKey(display, g.keycode, g.x_modifiers | variant, root);
    sync_errors();  // an ungrab of a variant never grabbed is no error; anything else is not ours to act on
  }

  Status ungrab(const std::string& accelerator) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    auto it = grabs.find({parsed->modifiers, parsed->keysym});
    if (it == grabs.end()) return fail(accelerator + " is not registered");
    ungrab_x(it->second);
    std::erase_if(down, [&](const auto& entry) { return entry.second == it->first; });
    grabs.erase(it);
    return {};
  }

  std::string error_text(int code) {
    char text[128] = {0};
    XGetErrorText(display, code, text, sizeof text);
    return text;
  }

  void deliver(const XKeyEvent& event) {
    const unsigned wanted = ShiftMask | ControlMask | alt_mask | super_mask;
    std::shared_ptr<ShortcutHandler> handler;
    KeyState state = KeyState::kPressed;
    if (event.type == KeyPress) {
      if (down.contains(static_cast<KeyCode>(event.keycode))) return;  // auto-repeat of a held combination
      for (const auto& [key, g] : grabs) {
        if (g.keycode == event.keycode && g.x_modifiers == (event.state & wanted)) {
          down[g.keycode] = key;
          handler = g.handler;
          break;
        }
      }
    } else {
      // The release belongs to the combination whose key went down, even
      // when a modifier came up first.
      auto it = down.find(static_cast<KeyCode>(event.keycode));
      if (it == down.end()) return;
      if (auto g = grabs.find(it->second); g != grabs.end()) handler = g->second.handler;
      down.erase(it);
      state = KeyState::kReleased;
    }
    // The handler may change the shortcuts: it holds its own copy.
    if (handler && *handler) (*handler)(state);
  }

  void loop() {
    while (true) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) break;
        now.swap(jobs);
      }
      for (auto& job : now) job();
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress || event.type == KeyRelease) deliver(event.xkey);
      }
      XFlush(display);
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        [[maybe_unused]] auto ignored = ::read(wake[0], buffer, sizeof buffer);  // only a wake-up
      }
    }
  }
};

namespace {

// Xlib hands an error that arrives while it waits for a reply to the hooks
// of the connection's extensions before the process-wide error handler,
// whose default ends the process and which the toolkit swaps in and out on
// its own thread. A hook of our own catches every error of this connection
// without touching that handler.
std::mutex trap_mu;
std::map<Display*, GlobalShortcuts::Impl*>& trapped() {
  static auto* displays = new std::map<Display*, GlobalShortcuts::Impl*>();  // guarded by trap_mu
  return *displays;
}

int trap_error(Display* display, xError* error, XExtCodes*, int* ret_code) {
  std::lock_guard<std::mutex> l(trap_mu);
  auto it = trapped().find(display);
  if (it == trapped().end()) return 0;  // not ours: the usual handling
  it->second->x_error = error->errorCode;
  *ret_code = 0;
  return 1;  // handled: no process-wide handler
}

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  {
    std::lock_guard<std::mutex> l(x_connection_setup_mutex());
    impl->display = XOpenDisplay(display_name);
  }
  if (impl->display == nullptr) {
    const char* name = display_name != nullptr ? display_name : std::getenv("DISPLAY");
    return fail(std::string("global shortcuts: cannot open the X display ") + (name != nullptr ? name : "(unset)"));
  }
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(impl->display);
    return fail("global shortcuts", errno_error("wake-up pipe", errno));
  }
  XExtCodes* codes = XAddExtension(impl->display);
  XESetError(impl->display, codes->extension, trap_error);
  {
    std::lock_guard<std::mutex> l(trap_mu);
    trapped()[impl->display] = impl.get();
  }
  impl->root = DefaultRootWindow(impl->display);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  if (!supported) launch_log("shortcuts: this X server repeats held keys as releases and presses");
  impl->read_modifier_map();
  impl->thread = std::thread([raw = impl.get()] { raw->loop(); });
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalShortcuts::~GlobalShortcuts() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  const char byte = 1;
  [[maybe_unused]] auto ignored = ::write(impl_->wake[1], &byte, 1);
  impl_->thread.join();
  {
    std::lock_guard<std::mutex> l(trap_mu);
    trapped().erase(impl_->display);
  }
  XCloseDisplay(impl_->display);
}

Status GlobalShortcuts::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  return impl_->run([&] { return impl_->grab(std::string(accelerator), std::move(handler)); });
}

Status GlobalShortcuts::unregister_shortcut(std::string_view accelerator) {
  return impl_->run([&] { return impl_->ungrab(std::string(accelerator)); });
}

bool GlobalShortcuts::is_registered(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return false;
  return impl_->run([&] { return impl_->grabs.contains({parsed->modifiers, parsed->keysym}); });
}

}  // namespace korvel
