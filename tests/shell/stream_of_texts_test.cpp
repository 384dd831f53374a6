// A stream of the service's texts during a call in the desktop application:
// the real `korvel` on a private display, bus and sound server, a
// microphone-only call started from the panel page with its own buttons, and
// a loopback stand-in for the service that sends a text every few
// milliseconds. Every delivery of events makes each page run a script and
// draw again, which the application's main thread then paints: a stream
// reaches the page in deliveries at least kEventInterval apart, however fast
// its texts come.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "calls/fake_ws_server.h"
#include "shell/desktop_session.h"
#include "shell/loopback_hub.h"
#include "shell/probe.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ProbeLine;

// Patience for a loaded machine, never a speed goal.
constexpr auto kStreamPatience = std::chrono::seconds(240);
constexpr int kTexts = 600;
constexpr double kEventIntervalMs = 50;  // the shell's shortest time between two deliveries

// The page's part: onboarding done, a microphone-only call started with the
// page's own buttons; then each delivery of events (the events the shell
// hands over in one script, which run in one turn of the page) is counted
// with the page's time of its first event, until the last text (a card)
// shows.
const std::string kStreamSteps = R"JS((() => {
  const page = location.pathname.replace(/^\//, "");
  const post = (o) => window.webkit.messageHandlers.korvelProbe.postMessage(Object.assign({ page }, o));
  const deliveries = [];
  let inTurn = false;
  let inner = window.__korvelEvent;
  Object.defineProperty(window, "__korvelEvent", {
    configurable: true,
    get() {
      return (name, payload) => {
        if (!inTurn && String(payload).includes("streamed")) {
          inTurn = true;
          deliveries.push(performance.now());
          queueMicrotask(() => { inTurn = false; });
        }
        if (inner) inner(name, payload);
      };
    },
    set(fn) { inner = fn; },
  });
)JS" + std::string(testing::kPanelDriver) +
                                 R"JS(  (async () => {
)JS" + std::string(testing::kStartMicrophoneOnlyCall) +
                                 R"JS(    await until("the stream's last card", () =>
      [...document.querySelectorAll(".live-card-head")].some((h) => h.textContent.includes("End of the stream")));
    post({ deliveries: deliveries.length, spanMs: deliveries.length ? deliveries[deliveries.length - 1] - deliveries[0] : 0 });
  })().catch((e) => post({ failed: String(e && e.message || e) }));
})();
)JS";

std::string streamed(const std::string& id, int n) {
  return dump_json(Json{{"t", "segment"},
                        {"segment",
                         {{"id", "s" + std::to_string(n)},
                          {"sessionId", id},
                          {"speaker", "them"},
                          {"text", "words streamed as they are heard, number " + std::to_string(n)},
                          {"startMs", n * 20},
                          {"endMs", n * 20 + 400},
                          {"isFinal", false}}}});
}

// The real application on a private display, bus and sound server (a
// silent microphone), the stand-in service answering its health check, and
// `probe` run in every page; started with a microphone-only call live.
struct CallingApp {
  explicit CallingApp(const std::string& probe) {
    if (!desktop.ready()) {
      failure = "no desktop session: " + desktop.error();
      return;
    }
    if (!pulse.ok() || hub.url().empty()) {
      failure = "no sound server or model hub: " + pulse.error() + hub.error();
      return;
    }
    service.answer_http("/health", 200, R"({"ok":true,"transcriptionConfigured":true})");
    auto env = desktop.env();
    const auto folders = testing::app_folders(dir.path());
    env.insert(env.end(), folders.begin(), folders.end());
    testing::write_file(dir / "probe.js", probe);
    env.insert(env.end(), {{"PULSE_SERVER", pulse.server()},
                           {"KORVEL_API_URL", "http://127.0.0.1:" + std::to_string(service.port())},
                           {"KORVEL_MODEL_HUB_URL", hub.url()},
                           {"KORVEL_PAGE_PROBE", (dir / "probe.js").string()}});
    app = std::make_unique<testing::RunningKorvel>(env);
    if (!app->started()) {
      failure = "the application did not start: " + app->error();
      return;
    }
    auto live = from_panel("live");
    if (!live || !live->message.contains("live")) {
      failure = "no live call: " + (live ? dump_json(live->message) : "") + app->errors();
      return;
    }
    if (!testing::eventually([&] { return !service.frames().empty(); }, kStreamPatience)) {
      failure = "no hello";
      return;
    }
    session = parse_json(service.frames()[0]).value_or(Json()).value("sessionId", "");
  }

  // The panel's next message holding `key` (or a failure).
  std::optional<ProbeLine> from_panel(const char* key) {
    return app->wait_for(
        [&](const ProbeLine& l) {
          return l.message.is_object() && l.message.value("page", "") == "index.html" &&
                 (l.message.contains(key) || l.message.contains("failed"));
        },
        kStreamPatience);
  }

  testing::TempDir dir;
  testing::DesktopSession desktop;
  testing::PrivatePulse pulse{dir / "pulse",
                              {"module-null-sink sink_name=speakers", "module-null-source source_name=mic"}};
  testing::LoopbackHub hub{dir / "hub"};  // the moment detector's model, fetched at the first start
  testing::FakeWsServer service;
  std::unique_ptr<testing::RunningKorvel> app;
  std::string session;  // the live call's id
  std::string failure;  // empty once the call is live
};

TEST(StreamOfTextsInTheApp, ReachesThePageInDeliveriesAnIntervalApart) {
  CallingApp call(kStreamSteps);
  ASSERT_TRUE(call.failure.empty()) << call.failure;
  auto& service = call.service;
  const std::string& id = call.session;

  // A text every 5 ms: far more often than a delivery may come.
  for (int n = 0; n < kTexts; ++n) {
    service.send_text(streamed(id, n));
    std::this_thread::sleep_for(5ms);
  }
  service.send_text(dump_json(Json{{"t", "card"},
                                   {"card",
                                    {{"id", "c1"},
                                     {"sessionId", id},
                                     {"eventId", "e1"},
                                     {"topic", "End of the stream"},
                                     {"answer", "All texts arrived."},
                                     {"sources", Json::array()},
                                     {"confidence", "confirmed"},
                                     {"status", "ready"},
                                     {"createdAt", "2026-12-17T09:00:00Z"}}}}));
  auto counted = call.from_panel("deliveries");
  ASSERT_TRUE(counted && counted->message.contains("deliveries"))
      << (counted ? dump_json(counted->message) : "") << call.app->errors();
  const int deliveries = counted->message["deliveries"].get<int>();
  const double span = counted->message["spanMs"].get<double>();
  ASSERT_GT(deliveries, 1);
  // Deliveries an interval apart fit the span that many times, and one more;
  // a little slack for the page's clock against the shell's timer.
  EXPECT_LE(deliveries, span / (kEventIntervalMs * 0.9) + 1)
      << deliveries << " deliveries in " << span << " ms: the page was handed the stream text by text";
}

// The page's part when Stop is pressed in the middle of a burst: the call
// started as above; Stop pressed once the burst's first card shows; then the
// call's feed opened and, once the burst's last card shows there, the topics
// of every card posted in the order shown.
const std::string kStopSteps =
    R"JS((() => {
  const page = location.pathname.replace(/^\//, "");
  const post = (o) => window.webkit.messageHandlers.korvelProbe.postMessage(Object.assign({ page }, o));
)JS" +
    std::string(testing::kPanelDriver) +
    R"JS(  (async () => {
)JS" +
    std::string(testing::kStartMicrophoneOnlyCall) +
    R"JS(    await until("the burst's first card", () => document.querySelector(".live-card"));
    button("Stop").click();
    (await until("the call's feed after the stop", () => button("Call"))).click();
    await until("the burst's last card", () =>
      [...document.querySelectorAll(".live-card-topic")].some((t) => t.textContent === "End of the burst"));
    post({ topics: [...document.querySelectorAll(".live-card-topic")].map((t) => t.textContent) });
  })().catch((e) => post({ failed: String(e && e.message || e) }));
})();
)JS";

std::string card(const std::string& id, const std::string& card_id, const std::string& topic) {
  return dump_json(Json{{"t", "card"},
                        {"card",
                         {{"id", card_id},
                          {"sessionId", id},
                          {"eventId", "e-" + card_id},
                          {"topic", topic},
                          {"answer", "An answer."},
                          {"sources", Json::array()},
                          {"confidence", "confirmed"},
                          {"status", "ready"},
                          {"createdAt", "2026-12-18T09:00:00Z"}}}});
}

TEST(StreamOfTextsInTheApp, StopInTheMiddleOfABurstStillShowsEveryCardInOrder) {
  constexpr int kBurst = 3000;
  CallingApp call(kStopSteps);
  ASSERT_TRUE(call.failure.empty()) << call.failure;
  auto& service = call.service;
  const std::string& id = call.session;

  std::vector<std::string> expected;
  for (int n = 0; n < kBurst; ++n) {
    expected.push_back("Card " + std::to_string(n));
    service.send_text(card(id, "b" + std::to_string(n), expected.back()));
  }
  expected.push_back("End of the burst");
  service.send_text(card(id, "last", expected.back()));
  auto shown = call.from_panel("topics");
  ASSERT_TRUE(shown && shown->message.contains("topics"))
      << (shown ? dump_json(shown->message) : "") << call.app->errors();
  const auto topics = shown->message["topics"].get<std::vector<std::string>>();
  EXPECT_EQ(topics.size(), expected.size());
  EXPECT_TRUE(topics == expected) << "the feed after the stop is not the burst in order, once each";
}

}  // namespace
}  // namespace korvel
