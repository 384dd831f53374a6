// A whole call on this machine, through the process command table: a private
// PulseAudio daemon (a sine as the microphone, espeak-ng played into the null
// sink as the other side), an X server of our own for the screen, a speech
// program per side, and a websocket service of our own that echoes every
// final segment it is sent, as the service does. The other side's segments
// are stored, the moment detector hears them, and the call ends with its rows
// complete. The speech program is the stand-in of tests/calls/fake_stt.py,
// which keeps up on any machine: a side that goes to the service is a fault
// of the call's own path here (the real program has tests of its own).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "base/json.h"
#include "base/process.h"
#include "calls/call_fixture.h"
#include "calls/echo_service.h"
#include "calls/fake_ws_server.h"
#include "calls/call_end.h"
#include "calls/desktop_part/call_start.h"
#include "capture/capture_state.h"
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/source_picker_test_hooks.h"
#include "local/embedding.h"
#include "support/command_answer.h"
#include "support/private_pulse.h"
#include "support/private_x.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::command_answer;
using testing::PrivatePulse;
using testing::PrivateX;
using testing::ScopedEnv;

constexpr auto kWholeCallPatience = 120s;

template <class F>
bool eventually_in_call(F done, std::chrono::seconds limit = kWholeCallPatience) {
  return testing::eventually(done, limit, 50ms);
}

// Raw 16 kHz s16le mono of `text` spoken by espeak-ng, with a second of
// silence after it (the recogniser ends an utterance on silence).
std::string spoken(const std::filesystem::path& dir, const std::string& name, const std::string& voice,
                   const std::string& text) {
  const auto wav = dir / (name + ".wav"), raw = dir / (name + ".raw");
  auto said = run_process({"espeak-ng", "-v", voice, "-w", wav.string(), text});
  auto made = run_process({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw",
                           raw.string(), "pad", "0.5", "1.5"});
  EXPECT_TRUE(said && said->ok() && made && made->ok()) << "espeak-ng or sox failed";
  return testing::read_file(raw);
}

// Words are what the recogniser reliably hears in espeak-ng's voice; the
// stand-in embedder makes a text with "meeting" a question and one with
// "report" a promise.
Vector word_vector(const std::string& text) {
  if (text.find("meeting") != std::string::npos || text.find("schedule") != std::string::npos) return {1, 0, 0, 0};
  if (text.find("report") != std::string::npos || text.find("tomorrow") != std::string::npos) return {0, 0, 1, 0};
  return {0, 0, 0, 1};
}

class WholeCall : public testing::CallStoreTest {
 protected:
  void SetUp() override {
    CallStoreTest::SetUp();
    stand_in_.answer_with([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
      std::vector<Vector> out;
      for (const auto& t : texts) out.push_back(word_vector(t));
      return out;
    });
    // korvel-stt is found beside the running executable, as beside korvel.
    // Test processes running side by side share that link: each holds a
    // shared lock on a file beside it while it may use it, and the last one
    // to leave removes it.
    users_ = ::open((beside_us_.string() + ".users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(users_, 0) << "the link's users file: " << std::strerror(errno);
    ASSERT_EQ(::flock(users_, LOCK_SH), 0) << std::strerror(errno);
    std::error_code ec;  // already there (another process of these tests): it is shared
    std::filesystem::create_symlink(std::filesystem::path(KORVEL_TEST_SOURCE_DIR) / "calls" / "fake_stt.py", beside_us_,
                                    ec);
    set_event_emitter(events);
  }
  void TearDown() override {
    (void)command_answer("capture_stop");  // a test that failed half-way leaves no call behind
    EXPECT_TRUE(eventually_in_call([] { return !call_finishing().load(); }));
    if (users_ >= 0) {
      // only when no other process holds its shared lock: the last user removes the link
      if (::flock(users_, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;  // gone already is fine
        std::filesystem::remove(beside_us_, ignored);
      }
      ::close(users_);  // releases the lock
    }
    set_event_emitter(nullptr);
    CallStoreTest::TearDown();
  }
  std::string log() { return testing::read_file(dir_.path() / "launch.log"); }
  bool handed_to_service() {
    const std::string text = log();
    return text.find("helper fell behind") != std::string::npos || text.find("did not answer") != std::string::npos;
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto timeline = store_->timeline.lock();
    return testing::column_of(**timeline, sql);
  }
  long count(const std::string& sql) {
    auto r = rows(sql);
    return r.size() == 1 ? std::atol(r[0].c_str()) : -1;
  }
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  const std::filesystem::path beside_us_ = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvel-stt";
  int users_ = -1;  // the shared lock's file, while this test may use the link
};

TEST_F(WholeCall, BothSidesAreTranscribedHereStoredAndTheCallEnds) {
  PrivatePulse pulse(dir_.path() / "pulse",
                     {"module-null-sink sink_name=speakers", "module-sine-source source_name=mic frequency=440"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  PrivateX x;
  ASSERT_TRUE(x.ok()) << x.error();
  testing::FakeWsServer service;
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port());
  ScopedEnv api("KORVEL_API_URL", url.c_str());
  ScopedEnv check("FAKE_STT_CHECK", "ok"), run("FAKE_STT_RUN", "results"), pids("FAKE_STT_PIDS", nullptr);
  testing::write_file(dir_.path() / "account.json", R"({"email":"me@example.com","userId":"u1"})");
  testing::EchoService echo(service);

  const std::string them = spoken(dir_.path(), "them", "en-us", "We should schedule the meeting for next week.");

  install_source_picker([](PickerReply reply) {
    on_picker_result(reply, PickerPick{PickedDisplay{0}, 1024, 768});
    return Status{};
  });
  ASSERT_EQ(command_answer("capture_choose"), R"({"kind":"screen","label":"Entire screen"})");
  // Stops the call before the X server and the sound server go, whatever
  // happens below (a screen stream whose X server vanished ends the process).
  struct StopFirst {
    std::function<void()> stop;
    ~StopFirst() { stop(); }
  } stop_first{[this] {
    (void)command_answer("capture_stop");
    (void)eventually_in_call([] { return !call_finishing().load(); });
  }};
  const std::string started = command_answer("capture_start", {{"share", true}, {"project", "Web"}});
  ASSERT_EQ(started.size(), 38u) << started;
  const std::string id = parse_json(started)->get<std::string>();
  ASSERT_TRUE(eventually_in_call([&] { return !service.frames().empty(); })) << "no hello reached the service";
  EXPECT_EQ(command_answer("capture_watch_available"), "true");  // a shared screen
  EXPECT_EQ(*parse_json(service.frames()[0]),
            Json::parse(R"({"keep":true,"sessionId":")" + id + R"(","t":"hello","token":""})"));

  {
    // The other side first (a promise counts only after them), then me.
    auto player = pulse.start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                    "--device=speakers", (dir_.path() / "them.raw").string()});
    ASSERT_TRUE(player) << player.error().message;
    ASSERT_TRUE(eventually_in_call([&] {
      return count("SELECT count(*) FROM transcript_segments WHERE speaker = 'them'") > 0 || handed_to_service();
    })) << "nothing of the other side was stored";
    ASSERT_FALSE(handed_to_service()) << "a side went to the service: " << log();
  }
  // The microphone is a sine: its chunks reach my side's program.
  EXPECT_GT(parse_json(command_answer("capture_counts")).value()[0].get<std::uint64_t>(), 0u);
  EXPECT_EQ(command_answer("capture_stop"), "null");
  ASSERT_TRUE(eventually_in_call([] { return !call_finishing().load(); }));
  EXPECT_FALSE(handed_to_service()) << "a side went to the service: " << log();

  // Local segments: ids of the device, the call's session, both sides.
  for (const auto& row : rows("SELECT id FROM transcript_segments")) {
    EXPECT_TRUE(row.starts_with(id + ":me:device:") || row.starts_with(id + ":them:device:")) << row;
  }
  EXPECT_EQ(rows("SELECT title || '|' || keep || '|' || project || '|' || (ended_at IS NOT NULL) FROM sessions"),
            (std::vector<std::string>{"Call · Web|1|Web|1"}));
  EXPECT_EQ(rows("SELECT kind FROM events WHERE id = 'call-start-" + id + "'"),
            (std::vector<std::string>{"call_start"}));
  // Every stored line went through the moment detector: it heard the other
  // side. (Which kind of moment a line makes depends on what the on-device
  // recogniser heard, so the kinds themselves are tested on exact text.)
  {
    auto detection = store_->calls.lock();
    ASSERT_TRUE(detection);
    EXPECT_TRUE((*detection)->them_last_spoke_ms.has_value()) << "the detector never saw the other side";
  }
  // The service heard the call end, and frames of the shared screen.
  const auto frames = service.frames();
  EXPECT_EQ(frames.back(), R"({"t":"bye"})");
  EXPECT_TRUE(
      std::any_of(frames.begin(), frames.end(), [](const std::string& f) { return f.starts_with(R"({"frame":)"); }));
}

// A microphone-only call (a sine as the microphone) with its own speech
// program, against `service`; answers the session id.
class MicrophoneCall : public WholeCall {
 protected:
  std::string start_call(testing::FakeWsServer& service) {
    url_ = "http://127.0.0.1:" + std::to_string(service.port());
    api_ = std::make_unique<ScopedEnv>("KORVEL_API_URL", url_.c_str());
    testing::write_file(dir_.path() / "account.json", R"({"email":"me@example.com","userId":"u1"})");
    const std::string started = command_answer("capture_start", {{"share", false}, {"microphoneOnly", true}});
    EXPECT_EQ(started.size(), 38u) << started;
    auto id = parse_json(started);
    return id && id->is_string() ? id->get<std::string>() : "";
  }
  std::uint64_t microphone_chunks() {
    return parse_json(command_answer("capture_counts")).value()[0].get<std::uint64_t>();
  }
  void stop_call() {
    EXPECT_EQ(command_answer("capture_stop"), "null");
    EXPECT_TRUE(eventually_in_call([] { return !call_finishing().load(); }));
  }
  std::vector<std::string> stored_lines() {
    return rows("SELECT id || '|' || speaker || '|' || text FROM transcript_segments ORDER BY start_ms, id");
  }

  PrivatePulse pulse_{dir_.path() / "pulse",
                      {"module-null-sink sink_name=speakers", "module-sine-source source_name=mic frequency=440"}};
  std::string url_;
  std::unique_ptr<ScopedEnv> api_;
};

// On a train, or with the service down: the link is refused for the whole
// call, and what was transcribed here becomes the call's transcript.
TEST_F(MicrophoneCall, ACallTheServiceNeverHeardKeepsWhatWasTranscribedHere) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  testing::FakeWsServer service;
  service.set_mode(testing::FakeWsServer::Mode::kRefuse);
  ScopedEnv check("FAKE_STT_CHECK", "ok"), run("FAKE_STT_RUN", "results"), pids("FAKE_STT_PIDS", nullptr);
  const std::string id = start_call(service);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually_in_call([&] { return microphone_chunks() >= 150; }));  // 3 s: a line a second
  EXPECT_EQ(command_answer("session_connected"), "false");
  stop_call();
  ASSERT_TRUE(eventually_in_call([&] {
    const auto lines = stored_lines();
    return !lines.empty() && lines.back().ends_with("|last words");
  })) << log();
  const auto lines = stored_lines();
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(id + ":me:device:")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("|me|words " + std::to_string(i))) << lines[i];
  }
  EXPECT_EQ(rows("SELECT ended_at IS NOT NULL FROM sessions"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(service.frames().empty());
  EXPECT_FALSE(handed_to_service()) << log();
}

// A busy machine keeps the speech program seconds behind: the call's last
// sentence comes out after the stop, after the link said goodbye. It is kept.
TEST_F(MicrophoneCall, TheLastSentenceOfAProgramThatLagsIsKept) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  testing::FakeWsServer service;
  testing::EchoService echo(service);
  ScopedEnv check("FAKE_STT_CHECK", "ok"), run("FAKE_STT_RUN", "behind"), lag("FAKE_STT_BEHIND", "3"),
      pids("FAKE_STT_PIDS", nullptr);
  const std::string id = start_call(service);
  ASSERT_FALSE(id.empty());
  // The service has sent back the first line: the link works, and the
  // program is 3 s behind the microphone.
  ASSERT_TRUE(eventually_in_call([&] { return !stored_lines().empty(); })) << log();
  stop_call();
  ASSERT_TRUE(eventually_in_call([&] {
    const auto lines = stored_lines();
    return !lines.empty() && lines.back().ends_with("|last words");
  })) << "the end of the call was lost: "
      << log();
  const auto lines = stored_lines();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("|me|words " + std::to_string(i))) << lines[i];
  }
  EXPECT_FALSE(handed_to_service()) << log();
}

// The end of a call the service never heard, with a program a busy machine
// keeps 3 s behind: its last sentence (a promise) is printed after the
// goodbye. The call's end time, which tells the pages that the call is
// complete, comes only after that sentence is stored and checked like an
// echoed line: the promise is a task.
class LastLines : public MicrophoneCall {
 protected:
  static constexpr const char* kPromise = "last words and I will send the report tomorrow";
  void SetUp() override {
    MicrophoneCall::SetUp();
    service_.set_mode(testing::FakeWsServer::Mode::kRefuse);
  }
  std::string start_lagging_call() {
    api_.reset();  // first: it puts the service address back as it goes
    const std::string id = start_call(service_);
    EXPECT_TRUE(eventually_in_call([&] { return microphone_chunks() >= 100; }));  // 2 s: a line a second
    return id;
  }
  // One read: whether the end time is written, the lines and the tasks.
  struct Seen {
    bool ended = false;
    std::vector<std::string> lines, promises;
  };
  Seen seen(const std::string& id) {
    auto timeline = store_->timeline.lock();
    Seen s;
    s.ended =
        testing::column_of(**timeline, "SELECT ended_at IS NOT NULL FROM sessions") == std::vector<std::string>{"1"};
    s.lines = testing::column_of(**timeline, "SELECT text FROM transcript_segments ORDER BY start_ms, id");
    s.promises = testing::column_of(
        **timeline, "SELECT text || '|' || status FROM promises WHERE session_id = '" + id + "' ORDER BY id");
    return s;
  }
  void expect_complete(const Seen& s) {
    ASSERT_GE(s.lines.size(), 2u) << log();
    EXPECT_EQ(s.lines.back(), kPromise) << "the call ended before its last line was stored: " << log();
    EXPECT_EQ(s.promises, (std::vector<std::string>{std::string(kPromise) + "|open"}))
        << "a line stored at the end went unchecked";
  }

  testing::FakeWsServer service_;
  ScopedEnv check_{"FAKE_STT_CHECK", "ok"}, run_{"FAKE_STT_RUN", "behind"}, lag_{"FAKE_STT_BEHIND", "3"},
      last_{"FAKE_STT_LAST", kPromise}, pids_{"FAKE_STT_PIDS", nullptr};
};

TEST_F(LastLines, TheCallEndsOnlyOnceItsLastLinesAreStoredAndChecked) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  const std::string id = start_lagging_call();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(command_answer("capture_stop"), "null");
  Seen at_end;
  ASSERT_TRUE(eventually_in_call([&] { return (at_end = seen(id)).ended; })) << log();
  expect_complete(at_end);
  EXPECT_TRUE(eventually_in_call([] { return !call_finishing().load(); }));
  EXPECT_FALSE(handed_to_service()) << log();
}

// A quit (the tray's Quit, a logout) during the call or right after Stop:
// before the process may end, the call is stopped and its end waits for the
// program's catch-up, so nothing of it is lost.
TEST_F(LastLines, AQuitRightAfterTheStopWaitsForTheLastLines) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  for (const bool stopped_first : {true, false}) {
    SCOPED_TRACE(stopped_first ? "quit right after Stop" : "quit during the call");
    exec("DELETE FROM transcript_segments; DELETE FROM promises; DELETE FROM sessions");
    const std::string id = start_lagging_call();
    ASSERT_FALSE(id.empty());
    if (stopped_first) {
      EXPECT_EQ(command_answer("capture_stop"), "null");
    }
    EXPECT_TRUE(finish_call_ends([] { (void)capture_stop(); }));
    const Seen at_quit = seen(id);  // the process would end here
    EXPECT_TRUE(at_quit.ended);
    expect_complete(at_quit);
    EXPECT_FALSE(call_finishing().load());
  }
}

}  // namespace
}  // namespace korvel
