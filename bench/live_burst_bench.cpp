// A burst of the service's texts during a call in the desktop application,
// as a plain program: the real `korvel` on a private display, bus and sound
// server, a microphone-only call started from the panel page with its own
// buttons, and a loopback stand-in for the service that sends 3,000 texts at
// once, three times: partial segments, final segments (stored and looked at
// for moments on the link's thread), and partial segments that the page
// reports back to the application one by one, as the application tests' page
// probe does with every event. Meanwhile the panel window is pinged the way a
// window manager does (_NET_WM_PING, which the toolkit answers from the
// application's main loop): the longest unanswered ping while a burst lands
// is the longest the main loop stood still, printed against the 0.2 s it
// may.
//
// Usage: bench_live_burst_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "calls/fake_ws_server.h"
#include "shell/desktop_session.h"
#include "shell/loopback_hub.h"
#include "shell/probe.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

// Last: Xlib's macros clash with names above.
#include "shell/x11_windows.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ProbeLine;

constexpr auto kPatience = std::chrono::seconds(240);
constexpr int kBurst = 3000;
constexpr double kLimit = 0.2;  // seconds the main loop may stand still

// The page's part: onboarding done, a microphone-only call started with the
// page's own buttons; then it reports each burst's last text (a card) once
// it shows.
const std::string kBurstSteps = R"JS((() => {
  const page = location.pathname.replace(/^\//, "");
  const post = (o) => window.webkit.messageHandlers.korvelProbe.postMessage(Object.assign({ page }, o));
  // An event whose payload says "reported back" goes back to the application
  // before the page handles it, as the application tests' probe does.
  let inner = window.__korvelEvent;
  Object.defineProperty(window, "__korvelEvent", {
    configurable: true,
    get() {
      return (name, payload) => {
        if (String(payload).includes("reported back")) post({ event: name, payload });
        if (inner) inner(name, payload);
      };
    },
    set(fn) { inner = fn; },
  });
)JS" + std::string(testing::kPanelDriver) +
                                R"JS(  (async () => {
)JS" + std::string(testing::kStartMicrophoneOnlyCall) +
                                R"JS(    for (let burst = 1; burst <= 3; burst++) {
      await until("the last card of burst " + burst, () =>
        [...document.querySelectorAll(".live-card-head")].some((h) => h.textContent.includes("End of burst " + burst)));
      post({ shown: burst });
    }
  })().catch((e) => post({ failed: String(e && e.message || e) }));
})();
)JS";

// Pings a window with _NET_WM_PING every few milliseconds on a thread of its
// own and keeps each reply's round trip.
class WindowPinger {
 public:
  WindowPinger(const std::string& display, Window window) : display_(XOpenDisplay(display.c_str())), window_(window) {
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(display_, "_NET_WM_PING", False);
    thread_ = std::thread([this] { run(); });
  }
  ~WindowPinger() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The longest time the window left a ping unanswered since `since`,
  // counting one still unanswered now.
  double longest_since(Clock::time_point since) {
    std::lock_guard<std::mutex> l(mu_);
    double longest = 0;
    for (const auto& [serial, sent] : sent_) {
      if (sent.first < since) continue;
      const auto answered = sent.second.value_or(Clock::now());
      longest = std::max(longest, std::chrono::duration<double>(answered - sent.first).count());
    }
    return longest;
  }
  std::size_t answered() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<std::size_t>(
        std::count_if(sent_.begin(), sent_.end(), [](const auto& s) { return s.second.second.has_value(); }));
  }

 private:
  void run() {
    long serial = 1;
    auto next = Clock::now();
    while (running_) {
      if (Clock::now() >= next) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window_;
        e.xclient.message_type = protocols_;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(ping_);
        e.xclient.data.l[1] = serial;
        e.xclient.data.l[2] = static_cast<long>(window_);
        {
          std::lock_guard<std::mutex> l(mu_);
          sent_[serial] = {Clock::now(), std::nullopt};
        }
        XSendEvent(display_, window_, False, NoEventMask, &e);
        XFlush(display_);
        ++serial;
        next = Clock::now() + 10ms;
      }
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type != ClientMessage || static_cast<Atom>(e.xclient.data.l[0]) != ping_) continue;
        std::lock_guard<std::mutex> l(mu_);
        auto it = sent_.find(e.xclient.data.l[1]);
        if (it != sent_.end() && !it->second.second) it->second.second = Clock::now();
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  Display* display_;
  Window window_;
  Atom protocols_ = 0, ping_ = 0;
  std::atomic<bool> running_{true};
  std::mutex mu_;
  std::map<long, std::pair<Clock::time_point, std::optional<Clock::time_point>>> sent_;  // guarded by mu_
  std::thread thread_;
};

// The main thread's time from /proc/<pid>/schedstat: on a core, and waiting
// for one (runnable); seconds.
struct ThreadTimes {
  double on_cpu = 0, waiting = 0;
};
ThreadTimes main_thread_times(pid_t pid) {
  std::FILE* f =
      std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  ThreadTimes t;
  if (f == nullptr) return t;
  unsigned long long run = 0, wait = 0;
  if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) t = {run / 1e9, wait / 1e9};
  std::fclose(f);
  return t;
}

std::string segment(const std::string& id, int n, bool final, const char* words) {
  return dump_json(Json{{"t", "segment"},
                        {"segment",
                         {{"id", "s" + std::to_string(n)},
                          {"sessionId", id},
                          {"speaker", n % 2 ? "me" : "them"},
                          {"text", std::string(words) + ", number " + std::to_string(n)},
                          {"startMs", n * 20},
                          {"endMs", n * 20 + 400},
                          {"isFinal", final}}}});
}

std::string last_card(const std::string& id, int burst) {
  return dump_json(Json{{"t", "card"},
                        {"card",
                         {{"id", "c" + std::to_string(burst)},
                          {"sessionId", id},
                          {"eventId", "e" + std::to_string(burst)},
                          {"topic", "End of burst " + std::to_string(burst)},
                          {"answer", "All texts arrived."},
                          {"sources", Json::array()},
                          {"confidence", "confirmed"},
                          {"status", "ready"},
                          {"createdAt", "2026-12-17T09:00:00Z"}}}});
}

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

int run() {
  testing::TempDir dir;
  testing::DesktopSession desktop;
  if (!desktop.ready()) return fail("desktop: " + desktop.error());
  testing::PrivatePulse pulse(dir / "pulse",
                              {"module-null-sink sink_name=speakers", "module-null-source source_name=mic"});
  if (!pulse.ok()) return fail("pulseaudio: " + pulse.error());
  // The moment detector's embedding model, fetched at the first start.
  testing::LoopbackHub hub(dir / "hub");
  if (hub.url().empty()) return fail("hub: " + hub.error());
  testing::FakeWsServer service;
  service.answer_http("/health", 200, R"({"ok":true,"transcriptionConfigured":true})");
  auto env = desktop.env();
  const auto folders = testing::app_folders(dir.path());
  env.insert(env.end(), folders.begin(), folders.end());
  testing::write_file(dir / "probe.js", kBurstSteps);
  env.insert(env.end(), {{"PULSE_SERVER", pulse.server()},
                         {"KORVEL_API_URL", "http://127.0.0.1:" + std::to_string(service.port())},
                         {"KORVEL_MODEL_HUB_URL", hub.url()},
                         {"KORVEL_PAGE_PROBE", (dir / "probe.js").string()}});
  testing::RunningKorvel app(env);
  if (!app.started()) return fail("korvel: " + app.error());
  auto from_panel = [&](const char* key, int value) {
    auto line = app.wait_for(
        [&](const ProbeLine& l) {
          return l.message.is_object() && l.message.value("page", "") == "index.html" &&
                 ((l.message.contains(key) && (value == 0 || l.message[key] == value)) || l.message.contains("failed"));
        },
        kPatience);
    return line && !line->message.contains("failed");
  };
  if (!from_panel("live", 0)) return fail("the call did not start in the page:\n" + app.errors());
  if (!testing::eventually([&] { return !service.frames().empty(); }, kPatience)) return fail("no hello");
  const std::string id = parse_json(service.frames()[0]).value_or(Json()).value("sessionId", "");

  testing::X11Windows x(desktop.display());
  const Window panel = x.open() ? x.find("Korvel") : 0;
  if (panel == 0) return fail("no panel window");
  WindowPinger pinger(desktop.display(), panel);
  if (!pinger.open() || !testing::eventually([&] { return pinger.answered() > 10; }, kPatience)) {
    return fail("the panel window answers no ping");
  }
  std::this_thread::sleep_for(500ms);
  std::printf("%d texts at once during a call; the main loop's longest stand-still while they land, against %.1f s\n",
              kBurst, kLimit);
  std::printf("  before any burst: %.3f s\n", pinger.longest_since(Clock::now() - 400ms));
  const struct Burst {
    const char* what;
    bool final;
    const char* words;
  } bursts[] = {{"partial segments", false, "words as they are heard"},
                {"final segments (stored, moments looked for)", true, "words as they were said"},
                {"partial segments each reported back by the page (the tests' probe)", false, "reported back"}};
  for (int b = 0; b < 3; ++b) {
    const auto start = Clock::now();
    const ThreadTimes before = main_thread_times(app.pid());
    for (int n = 0; n < kBurst; ++n) service.send_text(segment(id, b * kBurst + n, bursts[b].final, bursts[b].words));
    service.send_text(last_card(id, b + 1));
    if (!from_panel("shown", b + 1)) return fail("the page did not show the burst:\n" + app.errors());
    const double landed = std::chrono::duration<double>(Clock::now() - start).count();
    const double longest = pinger.longest_since(start);
    const ThreadTimes after = main_thread_times(app.pid());
    std::printf(
        "  %s: shown in %.2f s; longest stand-still %.3f s (%.2fx the limit); main thread meanwhile on a core "
        "%.2f s, waiting for one %.2f s\n",
        bursts[b].what, landed, longest, longest / kLimit, after.on_cpu - before.on_cpu,
        after.waiting - before.waiting);
    std::fflush(stdout);
    std::this_thread::sleep_for(500ms);
  }
  return 0;
}

}  // namespace
}  // namespace korvel

int main() { return korvel::run(); }
