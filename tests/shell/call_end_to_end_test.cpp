// A whole call as a user makes it in the desktop application: the real
// `korvel` on a private display, session bus and sound server, signed in to a
// loopback stand-in for the service (token refresh, health and the live
// session on one address). The panel page starts the call, its source is
// chosen in the application's own picker window, the other side speaks
// (espeak-ng into the null sink) and the real korvel-stt transcribes it here;
// the service echoes the lines and sends a card, which the live call view in
// the real web view shows; Stop in the page ends the call.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "calls/echo_service.h"
#include "calls/fake_ws_server.h"
#include "shell/desktop_session.h"
#include "shell/loopback_hub.h"
#include "shell/probe.h"
#include "shell/x11_windows.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ProbeLine;
using testing::X11Windows;

// Patience for a loaded machine, never a speed goal.
constexpr auto kPatience = std::chrono::seconds(240);

// The page's part, run in the panel each time it loads: onboarding counts as
// done (as after a first run), then the page's own buttons are pressed in
// turn; every step reports back. The test answers the picker and presses Stop.
const std::string kPanelSteps =
    R"JS(
)JS" +
    std::string(testing::kPanelDriver) +
    R"JS(  const texts = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());
  const middle = (element) => {
    const r = element.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  };
  (async () => {
    (await until("start button", () => document.querySelector("button.start"))).click();
    await until("call set-up", () => texts("h1").includes("New call"));
    (await until("source choice", () => document.querySelector("button.choice"))).click();
    post({ picking: true });
    await until("chosen source", () => texts(".choice-title").includes("Entire screen"));
    (await until("start call", () => button("Start call"))).click();
    const stop = await until("live call or set-up error", () =>
      button("Stop") || (document.querySelector(".alert") && { error: document.querySelector(".alert").innerText }));
    if (stop.error) return post({ failed: stop.error });
    post({ live: true });
    const head = await until("the service's card", () =>
      [...document.querySelectorAll(".live-card-head")].find((h) => h.textContent.includes("Next week's meeting")));
    head.click();
    await until("the card's answer", () => document.querySelector(".live-card-body p"));
    button("Catch up").click();
    const catchUp = await until("catch-up line", () => texts(".sys").find((t) => t.startsWith("Last minute")));
    post({ shown: { topics: texts(".live-card-topic"), answer: document.querySelector(".live-card-body p").textContent,
                    catchUp, stop: middle(button("Stop")) } });
    const ended = await until("ended call", () => document.querySelector(".live-head.ended span"));
    const calls = await send({ kind: "command", command: "calls_list", args: {} });
    const id = calls.ok && calls.ok[0] && calls.ok[0].id;
    // The end time is written once the link has said goodbye: asked again until it is there.
    let detail = { endedAt: null };
    for (const since = Date.now(); !detail.endedAt && Date.now() - since < 240000;) {
      const answer = await send({ kind: "command", command: "call_detail", args: { id } });
      if (answer.ok) detail = answer.ok;
      if (!detail.endedAt) await new Promise((r) => setTimeout(r, 200));
    }
    post({ ended: ended.textContent, detail });
  })().catch((e) => post({ failed: String(e && e.message || e) }));
)JS";

// Raw 16 kHz s16le mono of `text` in espeak-ng's voice, with silence after
// it (the recogniser ends an utterance on silence).
std::filesystem::path spoken(const std::filesystem::path& dir, const std::string& text) {
  const auto wav = dir / "them.wav", raw = dir / "them.raw";
  auto said = run_process({"espeak-ng", "-v", "en-us", "-w", wav.string(), text});
  auto made = run_process({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw",
                           raw.string(), "pad", "0.5", "1.5"});
  EXPECT_TRUE(said && said->ok() && made && made->ok()) << "espeak-ng or sox failed";
  return raw;
}

class CallInTheApp : public ::testing::Test {
 protected:
  // The next probe line from the panel with one of `keys`; a "failed" line
  // from the page ends the wait too.
  std::optional<ProbeLine> next(std::initializer_list<const char*> keys) {
    auto line = app_->wait_for(
        [&](const ProbeLine& l) {
          if (!l.message.is_object() || l.message.value("page", "") != "index.html") return false;
          if (l.message.contains("failed")) return true;
          return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return l.message.contains(k); });
        },
        kPatience);
    if (!line) {
      ADD_FAILURE() << "the page never reported " << *keys.begin() << "; standard error:\n" << app_->errors();
    } else if (line->message.contains("failed")) {
      ADD_FAILURE() << "the page: " << line->message["failed"] << "\nstandard error:\n" << app_->errors();
      return std::nullopt;
    }
    return line;
  }
  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run_process(args, {.deadline = std::chrono::seconds(60), .env = desktop_.env()});
    return out && out->ok();
  }
  std::string launch_log() { return testing::read_file(dir_ / "data" / "launch.log"); }
  // Signed in: the account, and the refresh token where the application keeps
  // it when the desktop has no keyring; the service swaps it for a fresh one.
  void sign_in(const std::filesystem::path& data) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(dir_ / "home");
    testing::write_file(data / "account.json", R"({"email":"me@example.com","userId":"u1"})");
    testing::write_file(data / "refresh-token", "refresh-1");
    ::chmod((data / "refresh-token").c_str(), 0600);
    service_.answer_http("/auth/refresh", 200,
                         R"({"accessToken":"access-1","refreshToken":"refresh-2","expiresIn":3600,)"
                         R"("user":{"id":"u1","email":"me@example.com"}})");
    service_.answer_http("/health", 200, R"({"ok":true,"transcriptionConfigured":true})");
  }
  // The application's environment: the private desktop, sound server,
  // stand-in service and model hub, and the page probe of dir_/probe.js.
  std::vector<std::pair<std::string, std::string>> app_env() {
    auto env = desktop_.env();
    const auto folders = testing::app_folders(dir_.path());
    env.insert(env.end(), folders.begin(), folders.end());
    env.insert(env.end(), {{"PULSE_SERVER", pulse_->server()},
                           {"KORVEL_API_URL", "http://127.0.0.1:" + std::to_string(service_.port())},
                           {"KORVEL_MODEL_HUB_URL", hub_->url()},
                           {"KORVEL_PAGE_PROBE", (dir_ / "probe.js").string()}});
    return env;
  }
  // The known way a loaded machine takes the local path from the other side:
  // its speech program falls behind the call start's backlog (or the program
  // does not answer its check), and the side goes to the service, as it should.
  bool them_handed_to_service() {
    const std::string log = launch_log();
    return log.find("stt: them helper fell behind") != std::string::npos ||
           log.find("stt: korvel-stt did not answer") != std::string::npos;
  }

  testing::TempDir dir_;
  testing::DesktopSession desktop_;
  std::unique_ptr<testing::PrivatePulse> pulse_;
  testing::FakeWsServer service_;
  std::unique_ptr<testing::LoopbackHub> hub_;
  std::unique_ptr<testing::RunningKorvel> app_;  // last: it goes first
};

TEST_F(CallInTheApp, ACallFromThePanelIsTranscribedShownAndEnds) {
  ASSERT_TRUE(desktop_.ready()) << desktop_.error();
  pulse_ = std::make_unique<testing::PrivatePulse>(
      dir_ / "pulse", std::vector<std::string>{"module-null-sink sink_name=speakers",
                                               "module-sine-source source_name=mic frequency=440"});
  ASSERT_TRUE(pulse_->ok()) << pulse_->error();
  const auto them = spoken(dir_.path(), "We should schedule the meeting for next week.");
  // The moment detector's embedding model, fetched at the first start.
  hub_ = std::make_unique<testing::LoopbackHub>(dir_ / "hub");
  ASSERT_FALSE(hub_->url().empty()) << hub_->error();

  const auto data = dir_ / "data";
  sign_in(data);
  testing::EchoService echo(service_);
  testing::write_file(dir_ / "probe.js", testing::probe_script(kPanelSteps));
  app_ = std::make_unique<testing::RunningKorvel>(app_env());
  ASSERT_TRUE(app_->started()) << app_->error();

  // The source: the first row of the application's picker (the entire
  // screen), taken with Return as a user would.
  ASSERT_TRUE(next({"picking"}));
  X11Windows x(desktop_.display());
  ASSERT_TRUE(x.open());
  Window picker = 0;
  ASSERT_TRUE(X11Windows::eventually([&] { return (picker = x.find("Choose what to share")) != 0 && x.shown(picker); },
                                     kPatience))
      << app_->errors();
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(picker)}));
  ASSERT_TRUE(xdotool({"key", "Return"}));

  ASSERT_TRUE(next({"live"}));
  ASSERT_TRUE(testing::eventually([&] { return !service_.frames().empty(); }, kPatience)) << "no hello";
  const Json hello = parse_json(service_.frames()[0]).value_or(Json());
  const std::string id = hello.value("sessionId", "");
  EXPECT_EQ(hello, Json::parse(R"({"keep":true,"sessionId":")" + id + R"(","t":"hello","token":"access-1"})"));
  const auto asked = service_.http_requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "POST /auth/refresh"), asked.end());
  EXPECT_EQ(testing::read_file(data / "refresh-token"), "refresh-2") << "the new refresh token is kept";
  EXPECT_NE(std::find(asked.begin(), asked.end(), "GET /health"), asked.end()) << "the page asks before it starts";

  // The other side speaks; its lines come back from the service.
  auto player = pulse_->start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                    "--device=speakers", them.string()});
  ASSERT_TRUE(player) << player.error().message;
  ASSERT_TRUE(testing::eventually([&] { return !echo.texts("them").empty() || them_handed_to_service(); }, kPatience))
      << "nothing of the other side was transcribed; launch log:\n"
      << launch_log() << app_->errors();
  // The call's start no longer hands a side over: only a speech program too
  // slow for live audio would, and that is a failure to look into.
  ASSERT_FALSE(echo.texts("them").empty()) << "the other side went to the service: " << launch_log();
  for (const auto& segment : echo.segments()) {
    EXPECT_TRUE(segment.value("id", "").starts_with(id + ":" + segment.value("speaker", "") + ":device:")) << segment;
  }
  service_.send_text(dump_json(Json{{"t", "card"},
                                    {"card",
                                     {{"id", "c1"},
                                      {"sessionId", id},
                                      {"eventId", "e1"},
                                      {"topic", "Next week's meeting"},
                                      {"answer", "Thursday at ten suits everyone; the room is booked."},
                                      {"sources", Json::array()},
                                      {"confidence", "confirmed"},
                                      {"status", "ready"},
                                      {"createdAt", "2026-12-17T09:00:00Z"}}}}));

  auto shown = next({"shown"});
  ASSERT_TRUE(shown);
  const Json& view = shown->message["shown"];
  EXPECT_EQ(view["topics"], Json::array({"Next week's meeting"}));
  EXPECT_EQ(view["answer"], "Thursday at ten suits everyone; the room is booked.");
  const auto heard = echo.texts("them");
  const std::string catch_up = view.value("catchUp", "");
  EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const std::string& t) {
    return catch_up.starts_with("Last minute · them: " + t);
  })) << catch_up;

  // The live view as it looks, kept beside the build for a look by eye.
  const Window panel = x.find("Korvel");
  ASSERT_NE(panel, 0u);
  const auto shot = std::filesystem::path(KORVEL_BIN_DIR).parent_path() / "artifacts" / "shell-live-call.png";
  std::filesystem::create_directories(shot.parent_path());
  auto taken = run_process({"import", "-display", desktop_.display(), "-window", std::to_string(panel), shot.string()},
                           {.deadline = std::chrono::seconds(60)});
  EXPECT_TRUE(taken && taken->ok()) << (taken ? taken->err : taken.error().message);

  // Stop, clicked where the page shows it.
  const Json& stop = view["stop"];
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(panel), std::to_string(stop.value("x", 0)),
                       std::to_string(stop.value("y", 0)), "click", "1"}));
  auto ended = next({"ended"});
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->message.value("ended", "").ends_with("You didn't have to say \"let me check\" once."))
      << ended->message;
  const Json& detail = ended->message["detail"];
  EXPECT_EQ(detail["id"], id);
  EXPECT_TRUE(detail["endedAt"].is_string()) << detail;
  int stored = 0;
  for (const auto& segment : detail["segments"]) {
    if (segment["speaker"] != "them") continue;
    ++stored;
    EXPECT_NE(std::find(heard.begin(), heard.end(), segment.value("text", "")), heard.end()) << segment;
  }
  EXPECT_GT(stored, 0) << detail;
  EXPECT_TRUE(testing::eventually([&] { return service_.frames().back() == R"({"t":"bye"})"; }, kPatience))
      << "the service heard no goodbye";
  EXPECT_TRUE(app_->alive());
}

// How a call whose lines the service never sent back ends, and what stays.
// The microphone hears what is played into its own sink; the speech program
// here transcribes it, and the service never echoes a line, so each line is
// the application's own to keep. Every way the call ends must leave the
// sentence and the call's end time in the store:
enum class Ending {
  kStopAndStay,            // Stop, the application keeps running
  kStopThenLogout,         // Stop, and the session manager's SIGTERM half a second later
  kLogoutDuringTheCall,    // SIGTERM while the call runs: the quit stops it
  kPanelClosedThenLogout,  // the panel's close button during the call hides it; the call goes on
};

struct EndCase {
  const char* name;
  Ending ending;
  // Instead of the real speech program, a stand-in that a busy machine
  // slowed down: each line comes 4 s after its audio, the call's last line
  // ("last words") 4 s after its input closed.
  bool lagging_program = false;
  friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
};

// The page's part: a microphone-only call, and Stop once the service's note
// says so.
const std::string kStopOnCue = R"JS(
)JS" + std::string(testing::kPanelDriver) +
                               R"JS(  (async () => {
)JS" + std::string(testing::kStartMicrophoneOnlyCall) +
                               R"JS(    await until("the cue to stop", () =>
      [...document.querySelectorAll(".sys")].some((p) => p.textContent.includes("Stop now")));
    button("Stop").click();
    post({ stopped: true });
  })().catch((e) => post({ failed: String(e && e.message || e) }));
)JS";

class CallInTheAppEnd : public CallInTheApp, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CallInTheAppEnd, KeepsTheCallsLastWords) {
  const Ending ending = GetParam().ending;
  ASSERT_TRUE(desktop_.ready()) << desktop_.error();
  pulse_ = std::make_unique<testing::PrivatePulse>(
      dir_ / "pulse",
      std::vector<std::string>{"module-null-sink sink_name=speakers", "module-null-sink sink_name=voice",
                               "module-remap-source master=voice.monitor source_name=mic"});
  ASSERT_TRUE(pulse_->ok()) << pulse_->error();
  const auto said = spoken(dir_.path(), "I will send the report tomorrow.");
  hub_ = std::make_unique<testing::LoopbackHub>(dir_ / "hub");
  ASSERT_FALSE(hub_->url().empty()) << hub_->error();
  const auto data = dir_ / "data";
  sign_in(data);
  // No echo: the service never sends a line back.
  testing::write_file(dir_ / "probe.js", testing::probe_script(kStopOnCue));
  auto env = app_env();
  std::filesystem::path program = std::filesystem::path(KORVEL_BIN_DIR) / "korvel";
  std::string last_line = "me: ";  // the real program's words vary a little
  if (GetParam().lagging_program) {
    auto laid = testing::application_beside(dir_ / "app",
                                            std::filesystem::path(KORVEL_TEST_SOURCE_DIR) / "calls" / "fake_stt.py");
    ASSERT_TRUE(laid) << laid.error().message;
    program = *laid;
    env.insert(env.end(), {{"FAKE_STT_RUN", "behind"}, {"FAKE_STT_BEHIND", "4"}});
    last_line = "me: last words";
  }
  app_ = std::make_unique<testing::RunningKorvel>(env, program);
  ASSERT_TRUE(app_->started()) << app_->error();
  ASSERT_TRUE(next({"live"}));
  ASSERT_TRUE(testing::eventually([&] { return !service_.frames().empty(); }, kPatience)) << "no hello";
  const std::string id = parse_json(service_.frames()[0]).value_or(Json()).value("sessionId", "");

  if (ending == Ending::kPanelClosedThenLogout) {
    X11Windows x(desktop_.display());
    ASSERT_TRUE(x.open());
    const Window panel = x.find("Korvel");
    ASSERT_NE(panel, 0u);
    x.request_close(panel);
    ASSERT_TRUE(X11Windows::eventually([&] { return !x.shown(panel); }, kPatience)) << "the panel stayed open";
    ASSERT_TRUE(app_->alive()) << "the close ended the application";
  }
  // Spoken after the panel's close: the call goes on listening.
  auto player = pulse_->start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                    "--device=voice", said.string()});
  ASSERT_TRUE(player) << player.error().message;
  ASSERT_TRUE(player->wait(std::nullopt));  // the whole sentence is in the microphone
  if (ending == Ending::kStopAndStay || ending == Ending::kStopThenLogout) {
    service_.send_text(R"({"t":"error","code":"note","message":"Stop now"})");
    ASSERT_TRUE(next({"stopped"}));
  }
  if (ending != Ending::kStopAndStay) {
    if (ending == Ending::kStopThenLogout) std::this_thread::sleep_for(500ms);  // the user's half second
    ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
    ASSERT_TRUE(testing::eventually([&] { return !app_->alive(); }, kPatience)) << "the application did not end";
  }

  auto query = [&](const std::string& sql) {
    auto out = run_process({"sqlite3", (data / "korvel.sqlite").string(), sql});
    return out && out->ok() ? out->out : "error: " + (out ? out->err : out.error().message);
  };
  const std::string ended = "SELECT ended_at IS NOT NULL FROM sessions WHERE id = '" + id + "'";
  if (ending == Ending::kStopAndStay) {
    // The end time is written once the lines are in.
    EXPECT_TRUE(testing::eventually([&] { return query(ended) == "1\n"; }, kPatience)) << query(ended);
    EXPECT_TRUE(app_->alive());
  }
  const std::string lines = query("SELECT speaker || ': ' || text FROM transcript_segments WHERE session_id = '" + id +
                                  "' ORDER BY start_ms");
  // A side handed to the service (its speech program could not keep up) has
  // no lines here: the log says so.
  EXPECT_NE(lines.find(last_line), std::string::npos) << "the call's words were lost: [" << lines << "]\nlaunch log:\n"
                                                      << launch_log() << app_->errors();
  EXPECT_EQ(query(ended), "1\n");
  if (ending != Ending::kStopAndStay) {
    EXPECT_NE(launch_log().find("shell: asked to end, quitting"), std::string::npos) << launch_log();
  }
  EXPECT_EQ(launch_log().find("a call was still ending when the application quit"), std::string::npos) << launch_log();
  // The speech program's check ran once at the start-up, ahead of the call.
  EXPECT_NE(launch_log().find("stt: checked ahead: ok"), std::string::npos) << launch_log();
}

INSTANTIATE_TEST_SUITE_P(Ends, CallInTheAppEnd,
                         ::testing::Values(EndCase{"StopAndStay", Ending::kStopAndStay},
                                           EndCase{"StopThenLogout", Ending::kStopThenLogout},
                                           EndCase{"LogoutDuringTheCall", Ending::kLogoutDuringTheCall},
                                           EndCase{"PanelClosedThenLogout", Ending::kPanelClosedThenLogout},
                                           EndCase{"StopThenLogoutWhileTheProgramLags", Ending::kStopThenLogout, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel
