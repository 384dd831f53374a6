// A spoken question in the real application: the quick-ask shortcut held down
// on a private display opens the panel and, after the hold, the microphone of
// a private sound server; its audio reaches the service's voice socket through
// the page; the service's transcripts and answer audio come back as a card;
// letting go ends the turn with the silence tail.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "shell/desktop_session.h"
#include "shell/probe.h"
#include "shell/x11_windows.h"
#include "support/private_pulse.h"

namespace korvel {
namespace {

using testing::DesktopSession;
using testing::ProbeLine;
using testing::RunningKorvel;
using testing::X11Windows;
using namespace std::chrono_literals;

// tests/shell/fake_voice_service.py as a child: its lines, and a way to send
// text frames on its newest socket.
class FakeVoiceService {
 public:
  FakeVoiceService() {
    auto child =
        spawn_child({"/usr/bin/python3", "-u", std::string(KORVEL_TEST_SOURCE_DIR) + "/shell/fake_voice_service.py"});
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      std::string line;
      char c;
      while (::read(child_.stdout_fd(), &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(std::exchange(line, {}));
        cv_.notify_all();
      }
    });
    if (auto port = wait_for("port ", 30s)) url_ = "http://127.0.0.1:" + port->substr(5);
  }
  ~FakeVoiceService() {
    if (child_.pid() > 0) child_.kill();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& url() const { return url_; }

  // The first line not handed out yet that starts with `prefix` (earlier ones are skipped).
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::seconds limit = 90s) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<std::string> found;
    cv_.wait_for(l, limit, [&] {
      while (next_ < lines_.size()) {
        const std::string& line = lines_[next_++];
        if (line.starts_with(prefix)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The next received message (a "recv" line) that has `key`.
  Json next_message(const std::string& key, std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line =
          wait_for("recv ", std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()));
      if (!line) break;
      auto m = parse_json(line->substr(5));
      if (m && m->is_object() && m->contains(key)) return *m;
    }
    return Json();
  }
  void send(const Json& message) { send_line(message.dump()); }
  void send_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(child_.stdin_fd(), text.data(), text.size());
  }
  std::string all() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s.substr(0, 200) + "\n";
    return out;
  }

 private:
  Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t next_ = 0;
  std::string url_;
};

// What the quick-ask page shows, reported whenever it changes.
constexpr const char* kWatchThePanel = R"JS(
  if (page === "field.html") {
    let last = "";
    setInterval(() => {
      const mic = document.querySelector(".mic");
      const view = {
        mic: mic ? mic.getAttribute("data-live") : "none",
        line: document.querySelector(".voice-line")?.textContent ?? "",
        question: document.querySelector(".ask-input")?.value ?? "",
        answer: [...document.querySelectorAll(".answer-line")].map((e) => e.textContent).join("|"),
      };
      const text = JSON.stringify(view);
      if (text !== last) { last = text; post({ view }); }
    }, 50);
  }
)JS";

// 5 s of a quiet tone at 24 kHz, 16-bit little-endian mono, as the service
// sends answer audio: long enough to be still playing when a loaded machine's
// page has shown the answer's transcript that follows it.
std::string answer_audio() {
  std::string bytes;
  for (int i = 0; i < 5 * 24000; ++i) {
    const auto s = static_cast<std::int16_t>(1500.0 * std::sin(2 * 3.14159265 * 440.0 * i / 24000.0));
    bytes += static_cast<char>(s & 0xff);
    bytes += static_cast<char>((s >> 8) & 0xff);
  }
  return base64_encode(bytes);
}

TEST(VoiceEndToEnd, HoldingTheShortcutAsksAloudAndTheAnswerComesBackAsACard) {
  DesktopSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  testing::TempDir dir;
  testing::PrivatePulse pulse(
      dir / "pulse", {"module-null-sink sink_name=speakers", "module-sine-source source_name=mic frequency=440"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  FakeVoiceService service;
  ASSERT_FALSE(service.url().empty()) << service.all();

  auto env = desktop.env();
  const auto folders = testing::app_folders(dir.path());
  env.insert(env.end(), folders.begin(), folders.end());
  testing::write_file(dir / "data" / "voice-on", "");
  testing::write_file(dir / "data" / "voice-name", "male");
  testing::write_file(dir / "probe.js", testing::probe_script(kWatchThePanel));
  env.insert(env.end(), {{"PULSE_SERVER", pulse.server()},
                         {"KORVEL_API_URL", service.url()},
                         {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"},
                         {"KORVEL_PAGE_PROBE", (dir / "probe.js").string()}});
  RunningKorvel app(env);
  ASSERT_TRUE(app.started()) << app.error();
  auto diagnose = [&] {
    const std::string out = app.output();
    return "service:\n" + service.all() + "application:\n" + app.errors() +
           out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  };

  // Voice is on: the page opens its link at start, with a ticket and the set-up.
  ASSERT_TRUE(service.wait_for("ticket ")) << diagnose();
  ASSERT_EQ(service.wait_for("open "), std::optional<std::string>("open tk 1/2")) << diagnose();
  Json setup = service.next_message("setup");
  ASSERT_TRUE(setup.is_object()) << diagnose();
  EXPECT_EQ(setup["setup"]["voice"], "male");
  EXPECT_TRUE(setup["setup"]["context"].contains("today"));

  auto view = [&](const std::function<bool(const Json&)>& match) {
    return app.wait_for([&](const ProbeLine& l) {
      return l.message.is_object() && l.message.value("page", "") == "field.html" && l.message.contains("view") &&
             match(l.message.at("view"));
    });
  };
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_process(args, {.deadline = 30s, .env = env});
    return out && out->ok();
  };
  ASSERT_TRUE(view([](const Json& v) { return v.value("mic", "") == "0"; })) << diagnose();
  X11Windows x(desktop.display());
  ASSERT_TRUE(x.open());
  ASSERT_TRUE(X11Windows::eventually([&] { return x.find("Ask Korvel") != 0; }, 30s));

  // Held: the panel shows and, after the hold, the microphone's audio flows.
  ASSERT_TRUE(xdotool({"keydown", "alt+space"}));
  ASSERT_TRUE(view([](const Json& v) {
    return v.value("line", "") == "Listening. Let go to ask." && v.value("mic", "") == "1";
  })) << diagnose();
  for (int i = 0; i < 3; ++i) {
    Json audio = service.next_message("audio");
    ASSERT_TRUE(audio.is_object()) << diagnose();
    EXPECT_EQ(audio["audio"], 4268) << "100 ms of 16 kHz 16-bit audio per message";
    EXPECT_EQ(audio["silent"], false);
  }
  ASSERT_TRUE(xdotool({"keyup", "alt+space"}));
  // Let go: the microphone stops and its end is marked with 0.9 s of silence.
  Json tail;
  for (Json m = service.next_message("audio"); m.is_object(); m = service.next_message("audio")) {
    if (m["silent"] == true) {
      tail = m;
      break;
    }
  }
  ASSERT_TRUE(tail.is_object()) << diagnose();
  EXPECT_EQ(tail["audio"], 38400);

  // The service's side of the turn: what it heard, the answer aloud and its transcript.
  service.send(Json::parse(R"({"serverContent":{"inputTranscription":{"text":"What do I owe?"}}})"));
  service.send(Json{
      {"serverContent",
       Json{{"modelTurn", Json{{"parts", Json::array({Json{{"inlineData", Json{{"data", answer_audio()}}}}})}}}}}});
  service.send(Json::parse(R"({"serverContent":{"outputTranscription":{"text":"You owe Ana the deck."}}})"));
  service.send(Json::parse(R"({"serverContent":{"turnComplete":true}})"));
  auto answered = view([](const Json& v) {
    return v.value("answer", "") == "You owe Ana the deck." && v.value("question", "") == "What do I owe?";
  });
  ASSERT_TRUE(answered) << diagnose();
  EXPECT_EQ(answered->message["view"]["line"], "Speaking. Esc to stop.") << "the answer's audio is playing";
  // Once the answer has played out the line goes quiet.
  EXPECT_TRUE(view([](const Json& v) {
    return v.value("answer", "") == "You owe Ana the deck." && v.value("line", "x").empty();
  })) << diagnose();
  EXPECT_TRUE(app.alive());
}

// The application's capture streams on the private sound server: one line
// each in "pactl list short source-outputs" (nothing else records there).
int capture_streams(const testing::PrivatePulse& pulse) {
  auto out = pulse.tool({"pactl", "list", "short", "source-outputs"}, 30s);
  if (!out || !out->ok()) return -1;
  int n = 0;
  for (char c : out->out) n += c == '\n';
  return n;
}

// Patience for the microphone to come and go on a loaded machine.
bool eventually_streams(const testing::PrivatePulse& pulse, int wanted) {
  return X11Windows::eventually([&] { return capture_streams(pulse) == wanted; }, 90s);
}

// The real application with voice on, a private sound server with a
// microphone, the fake service (when `service_url` is set; else none
// answers) and the panel watched by the probe (plus `probe_body`).
struct VoiceApp {
  DesktopSession desktop;
  testing::TempDir dir;
  testing::PrivatePulse pulse{
      dir / "pulse", {"module-null-sink sink_name=speakers", "module-sine-source source_name=mic frequency=440"}};
  std::vector<std::pair<std::string, std::string>> env;
  std::unique_ptr<RunningKorvel> app;

  void start(const std::string& service_url, const std::string& probe_body = "") {
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    env = desktop.env();
    const auto folders = testing::app_folders(dir.path());
    env.insert(env.end(), folders.begin(), folders.end());
    testing::write_file(dir / "data" / "voice-on", "");
    testing::write_file(dir / "probe.js", testing::probe_script(std::string(kWatchThePanel) + probe_body));
    env.insert(env.end(), {{"PULSE_SERVER", pulse.server()},
                           {"KORVEL_API_URL", service_url.empty() ? "http://127.0.0.1:9" : service_url},
                           {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"},
                           {"KORVEL_PAGE_PROBE", (dir / "probe.js").string()}});
    app = std::make_unique<RunningKorvel>(env);
    ASSERT_TRUE(app->started()) << app->error();
  }
  std::optional<ProbeLine> view(const std::function<bool(const Json&)>& match) {
    return app->wait_for([&](const ProbeLine& l) {
      return l.message.is_object() && l.message.value("page", "") == "field.html" && l.message.contains("view") &&
             match(l.message.at("view"));
    });
  }
  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_process(args, {.deadline = 30s, .env = env});
    return out && out->ok();
  }
};

// The service closes the voice link in the middle of a turn, while the
// shortcut is still held: the microphone stops at once (not only once the
// key comes up, which no longer reaches a link) and the line says the
// conversation ended.
TEST(VoiceEndToEnd, TheServiceDroppingTheLinkTurnsTheMicrophoneOff) {
  FakeVoiceService service;
  ASSERT_FALSE(service.url().empty()) << service.all();
  VoiceApp v;
  ASSERT_NO_FATAL_FAILURE(v.start(service.url()));
  auto diagnose = [&] { return "service:\n" + service.all() + "application:\n" + v.app->errors(); };
  ASSERT_TRUE(service.next_message("setup").is_object()) << diagnose();
  ASSERT_TRUE(v.view([](const Json& j) { return j.value("mic", "") == "0"; })) << diagnose();
  EXPECT_EQ(capture_streams(v.pulse), 0);

  ASSERT_TRUE(v.xdotool({"keydown", "alt+space"}));
  ASSERT_TRUE(v.view([](const Json& j) { return j.value("mic", "") == "1"; })) << diagnose();
  ASSERT_TRUE(service.next_message("audio").is_object()) << diagnose();
  EXPECT_EQ(capture_streams(v.pulse), 1);

  service.send_line("drop");
  ASSERT_TRUE(service.wait_for("closed")) << diagnose();
  EXPECT_TRUE(v.view([](const Json& j) {
    return j.value("line", "") == "The voice conversation ended. Press the mic to talk again." &&
           j.value("mic", "") == "0";
  })) << diagnose();
  EXPECT_TRUE(eventually_streams(v.pulse, 0)) << "the microphone stayed on with the key still held\n" << diagnose();
  ASSERT_TRUE(v.xdotool({"keyup", "alt+space"}));
  ASSERT_TRUE(v.xdotool({"key", "Escape"}));  // the panel hides
  EXPECT_EQ(capture_streams(v.pulse), 0);
  EXPECT_TRUE(v.app->alive());
}

// Hiding the panel turns the voice microphone off in the application itself,
// whatever the page did or failed to do: here the page's own link never
// opened (no service), and the microphone was started by a bare voice_start.
TEST(VoiceEndToEnd, HidingThePanelTurnsTheVoiceMicrophoneOff) {
  VoiceApp v;
  ASSERT_NO_FATAL_FAILURE(v.start("", R"JS(
  if (page === "field.html") {
    const probe = Object.getOwnPropertyDescriptor(window, "__korvelEvent");
    Object.defineProperty(window, "__korvelEvent", {
      configurable: true,
      get() {
        const next = probe.get.call(window);
        return (name, payload) => {
          if (name === "field-shown" && payload === true) {
            send({ kind: "command", command: "voice_start", args: {} }).then((r) => post({ started: r }));
          }
          next(name, payload);
        };
      },
      set(fn) { probe.set.call(window, fn); },
    });
  }
)JS"));
  ASSERT_TRUE(v.app->wait_for(
      [](const ProbeLine& l) { return l.message.is_object() && l.message.contains("loaded") && l.window == "field"; }));
  X11Windows x(v.desktop.display());
  ASSERT_TRUE(x.open());
  ASSERT_TRUE(X11Windows::eventually([&] { return x.find("Ask Korvel") != 0; }, 30s));
  ASSERT_TRUE(v.xdotool({"key", "alt+space"}));
  auto started =
      v.app->wait_for([](const ProbeLine& l) { return l.message.is_object() && l.message.contains("started"); });
  ASSERT_TRUE(started) << v.app->errors();
  EXPECT_EQ(started->message["started"], Json::parse(R"({"ok":null})"));
  EXPECT_TRUE(eventually_streams(v.pulse, 1)) << v.app->errors();

  ASSERT_TRUE(
      X11Windows::eventually([&] { return v.app->errors().find("field: escape bound") != std::string::npos; }, 30s));
  ASSERT_TRUE(v.xdotool({"key", "alt+space"}));  // hides it
  ASSERT_TRUE(X11Windows::eventually([&] { return !x.shown(x.find("Ask Korvel")); }, 30s));
  EXPECT_TRUE(eventually_streams(v.pulse, 0)) << "the microphone stayed on behind the hidden panel\n"
                                              << v.app->errors();
  EXPECT_TRUE(v.app->alive());
}

}  // namespace
}  // namespace korvel
