// Starting and stopping calls through the process command table, against a
// private PulseAudio daemon (a sine source as the microphone) and a service
// address that accepts connections and never answers, so that a start can be
// held inside its token refresh for as long as a test needs.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "base/json.h"
#include "calls/desktop_part/call_start.h"
#include "capture/capture_state.h"
#include "support/command_answer.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"
#include "local/store_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::command_answer;
using testing::PrivatePulse;
using testing::ScopedEnv;
using testing::TempDir;

using testing::kPatience;

// A loopback port that takes connections and never answers: a token
// refresh against it waits until release() resets what it holds.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { release(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for a connection and keeps it open; false when none came.
  bool wait_for_caller() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return false;
    held_.push_back(::accept(fd_, nullptr, nullptr));
    return held_.back() >= 0;
  }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

using testing::eventually;

class CallStartTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    testing::write_file(dir_.path() / "account.json", R"({"email":"me@example.com","userId":"u1"})");
    fresh_sound_server("pulse");
  }
  // A sound server of its own under `name` (the one before it gone first: it
  // puts the server's address back as it goes) with a microphone that hears a
  // tone, and a new recorder of the events the pages are sent.
  void fresh_sound_server(const std::string& name) {
    pulse.reset();
    pulse = std::make_unique<PrivatePulse>(
        dir_.path() / name, std::vector<std::string>{"module-null-sink sink_name=speakers",
                                                     "module-sine-source source_name=mic frequency=440"});
    ASSERT_TRUE(pulse->ok()) << pulse->error();
    events = std::make_shared<RecordingEmitter>();
    set_event_emitter(events);
  }
  void TearDown() override {
    (void)command_answer("capture_stop");
    // The next test may start a call only once this one has finished.
    EXPECT_TRUE(eventually([] { return !call_finishing().load(); }));
    set_event_emitter(nullptr);
    StoreTest::TearDown();
  }
  std::future<std::string> start_async(Json args) {
    return std::async(std::launch::async, [this, args] { return command_answer("capture_start", args); });
  }
  std::vector<std::string> panel_texts() {
    std::vector<std::string> out;
    for (const auto& e : events->sent())
      if (e.name == "panel") out.push_back(e.payload.get<std::string>());
    return out;
  }

  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};  // the refresh token lives in a file
  SilentService service;
  ScopedEnv api{"KORVEL_API_URL", service.url().c_str()};
  std::unique_ptr<PrivatePulse> pulse;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  const Json kMicrophoneCall = {{"share", false}, {"microphoneOnly", true}};
};

// The capture state is not held while a start refreshes its token or waits
// for its microphone: the level meters, session_connected and a stop still
// answer at once, and a second start waits for the first and answers its id.
TEST_F(CallStartTest, AStartInsideItsTokenRefreshHoldsNothingTheCallingPathNeeds) {
  testing::write_file(dir_.path() / "refresh-token", "r1");
  auto first = start_async(kMicrophoneCall);
  ASSERT_TRUE(service.wait_for_caller()) << "the start did not refresh its token";
  auto second = start_async(kMicrophoneCall);

  auto counts = std::async(std::launch::async, [this] { return command_answer("capture_counts"); });
  ASSERT_EQ(counts.wait_for(kPatience), std::future_status::ready) << "capture_counts waits for the start";
  EXPECT_EQ(counts.get(), "[0,0,0,0]");
  EXPECT_EQ(command_answer("session_connected"), "false");
  EXPECT_EQ(command_answer("session_send", {{"msg", "{}"}}), "false");
  EXPECT_EQ(command_answer("set_voice", {{"on", true}}), "true");
  EXPECT_EQ(command_answer("voice_start"), "error: On a call, Ask Korvel answers in text.");
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "a second start ran beside the first";

  service.release();  // the refresh fails; the start goes on without a token
  const std::string id = first.get();
  ASSERT_EQ(id.size(), 38u) << id;  // a JSON string of 36 characters
  EXPECT_EQ(second.get(), id);
  EXPECT_TRUE(eventually([this] { return parse_json(command_answer("capture_counts")).value()[0] > 0; }));
  EXPECT_EQ(command_answer("capture_watch_available"), "false");  // a microphone-only call has no screen
}

TEST_F(CallStartTest, AStopDuringAStartStopsThatCallOnceItHasStarted) {
  testing::write_file(dir_.path() / "refresh-token", "r1");
  auto start = start_async(kMicrophoneCall);
  ASSERT_TRUE(service.wait_for_caller());
  EXPECT_EQ(command_answer("capture_stop"), "null");
  service.release();
  const std::string id = start.get();
  EXPECT_EQ(id.size(), 38u) << id;
  EXPECT_EQ(command_answer("capture_counts"), "[0,0,0,0]");
  EXPECT_TRUE(call_finishing().load());
  const auto panel = panel_texts();
  ASSERT_EQ(panel.size(), 2u);
  EXPECT_EQ(panel[0], R"({"elapsedMs":0,"sharing":false,"status":"live","t":"status"})");
  EXPECT_NE(panel[1].find(R"("status":"ended")"), std::string::npos) << panel[1];
  EXPECT_EQ(command_answer("capture_start", kMicrophoneCall),
            "error: Finishing the previous call. Try again in a moment.");
}

// A running call that stops hearing a side tells the pages once, as an
// "error" message the call view shows in its feed, writes why in the launch
// log, reads a level of 0 for the lost microphone, and goes on until it is
// stopped: the microphone unplugged, or the sound server ending.
TEST_F(CallStartTest, ALostMicrophoneOrSoundServerIsToldToThePagesOnce) {
  const struct Case {
    const char* what;
    std::function<bool(PrivatePulse&)> lose;
    std::string message;
    std::string log;
  } cases[] = {
      {"microphone unplugged", [](PrivatePulse& p) { return p.unload_module("module-sine-source"); },
       capture_lost_message(CaptureLoss::kMicrophone), "capture: the microphone went away during the call"},
      {"sound server ended",
       [](PrivatePulse& p) {
         p.kill_daemon();
         return true;
       },
       capture_lost_message(CaptureLoss::kSoundServer), "capture: the sound server went away during the call"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_sound_server("pulse-" + std::to_string(++run));
    if (HasFatalFailure()) return;
    const std::string id = command_answer("capture_start", kMicrophoneCall);
    ASSERT_EQ(id.size(), 38u) << id;
    ASSERT_TRUE(eventually([this] { return parse_json(command_answer("capture_counts")).value()[2] > 0; }));
    ASSERT_TRUE(c.lose(*pulse));
    auto told = [&] {
      const auto panel = panel_texts();
      return std::count(panel.begin(), panel.end(), c.message);
    };
    EXPECT_TRUE(eventually([&] { return told() > 0; })) << "the pages were not told";
    EXPECT_EQ(parse_json(command_answer("capture_counts")).value()[2], 0) << "the lost microphone keeps its level";
    EXPECT_EQ(command_answer("session_send", {{"msg", "{}"}}), "true") << "the call did not go on";
    EXPECT_EQ(command_answer("capture_stop"), "null");
    EXPECT_TRUE(eventually([] { return !call_finishing().load(); }));
    EXPECT_EQ(told(), 1);
    EXPECT_NE(testing::read_file(dir_.path() / "launch.log").find(c.log), std::string::npos);
  }
}

// A microphone plugged back in during the call (or a new default source) is
// taken back: the pages are told once, my side is heard again, and a second
// unplugging is told again.
TEST_F(CallStartTest, AMicrophonePluggedBackInIsTakenBackAndToldOnce) {
  EXPECT_EQ(capture_lost_message(CaptureLoss::kMicrophone),
            R"({"code":"microphone_lost","message":"Microphone disconnected. Your side of this call is no longer )"
            R"(heard. Plug it back in or choose another input in the sound settings: Korvel picks it up on its own.",)"
            R"("t":"error"})");
  EXPECT_EQ(capture_lost_message(CaptureLoss::kMicrophoneBack),
            R"({"code":"microphone_back","message":"Microphone found again. Your side of this call is heard again.",)"
            R"("t":"error"})");
  ASSERT_NO_FATAL_FAILURE(fresh_sound_server("pulse-back"));
  const std::string id = command_answer("capture_start", kMicrophoneCall);
  ASSERT_EQ(id.size(), 38u) << id;
  auto counts = [this] { return parse_json(command_answer("capture_counts")).value(); };
  auto told = [&](CaptureLoss::Kind kind) {
    const auto panel = panel_texts();
    return std::count(panel.begin(), panel.end(), capture_lost_message(kind));
  };
  auto plug_in = [&] {
    auto loaded = pulse->tool({"pactl", "load-module", "module-sine-source", "source_name=mic2", "frequency=440"},
                              std::chrono::seconds(30));
    return loaded && loaded->ok();
  };
  ASSERT_TRUE(eventually([&] { return counts()[2] > 0; }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("unplugged " + std::to_string(round) + " times");
    ASSERT_TRUE(pulse->unload_module("module-sine-source"));
    ASSERT_TRUE(eventually([&] { return told(CaptureLoss::kMicrophone) == round; })) << "the loss was not told";
    ASSERT_TRUE(plug_in());
    ASSERT_TRUE(eventually([&] { return told(CaptureLoss::kMicrophoneBack) == round; })) << "the return was not told";
    const auto before = counts()[0].get<std::uint64_t>();
    EXPECT_TRUE(eventually([&] { return counts()[0].get<std::uint64_t>() > before + 25 && counts()[2] > 0; }))
        << "my side is not heard again";
  }
  EXPECT_EQ(command_answer("capture_stop"), "null");
  EXPECT_TRUE(eventually([] { return !call_finishing().load(); }));
  EXPECT_EQ(told(CaptureLoss::kMicrophoneBack), 2) << "told once each time";
  EXPECT_NE(testing::read_file(dir_.path() / "launch.log").find("capture: a microphone is heard again"),
            std::string::npos);
}

TEST_F(CallStartTest, RefusalsOfAStart) {
  EXPECT_EQ(command_answer("capture_start", {{"share", false}, {"recordVideo", true}, {"keep", false}}),
            "error: Choose a screen source and keep the call to save a recording.");
  EXPECT_EQ(command_answer("capture_start", {{"share", false}, {"recordVideo", true}, {"microphoneOnly", true}}),
            "error: Choose a screen source and keep the call to save a recording.");
  EXPECT_EQ(command_answer("capture_start", {{"share", false}}),
            "error: Choose a window, screen, or app before starting this call.");
  // Signed out, a call is refused with the built-in service address (an
  // address that is not UTF-8 is not taken).
  std::filesystem::remove(dir_.path() / "account.json");
  for (const char* url : {static_cast<const char*>(nullptr), "http://127.0.0.1:9/\xff"}) {
    ScopedEnv api_url("KORVEL_API_URL", url);
    EXPECT_EQ(command_answer("capture_start", kMicrophoneCall),
              "error: Sign in to Korvel first (Settings), so the call can be transcribed.")
        << (url ? url : "(unset)");
  }
  EXPECT_EQ(command_answer("capture_stop"), "null");
}

// Another service address decides itself whom it serves: a signed-out call
// starts, and its hello carries no token.
TEST_F(CallStartTest, SignedOutACallStartsAgainstAnotherServiceAddress) {
  std::filesystem::remove(dir_.path() / "account.json");
  const std::string id = command_answer("capture_start", kMicrophoneCall);
  ASSERT_EQ(id.size(), 38u) << id;
  EXPECT_EQ(command_answer("capture_stop"), "null");
}

TEST_F(CallStartTest, CommandsWithoutACall) {
  EXPECT_EQ(command_answer("capture_stop"), "null");
  EXPECT_EQ(command_answer("capture_keep", {{"keep", false}}), "null");
  EXPECT_EQ(command_answer("capture_share", {{"on", true}}), "null");
  EXPECT_EQ(command_answer("capture_counts"), "[0,0,0,0]");
  EXPECT_EQ(command_answer("session_connected"), "false");
  EXPECT_EQ(command_answer("capture_watch_available"), "false");
  EXPECT_TRUE(panel_texts().empty());
}

// A link stand-in: open or ended, counting what it took.
class StandInLink : public CallLink {
 public:
  explicit StandInLink(bool open) : open_(open) {}
  bool send(std::string text) override {
    if (open_) sent.push_back(std::move(text));
    return open_;
  }
  bool connected() const override { return open_; }
  void hand_to_call_end() override {}
  std::vector<std::string> sent;

 private:
  bool open_;
};

TEST(SessionSend, AnEndedLinkIsReportedNotAnsweredAsSent) {
  for (bool open : {true, false}) {
    auto link = std::make_unique<StandInLink>(open);
    auto* seen = link.get();
    {
      auto state = capture_state().lock();
      ASSERT_TRUE(state);
      (*state)->call.emplace();
      (*state)->call->session_id = "00000000-0000-4000-8000-000000000000";
      (*state)->call->link = std::move(link);
    }
    EXPECT_EQ(command_answer("session_send", {{"msg", R"({"t":"ping"})"}}),
              open ? "true" : "error: The call's live link has closed; the message was not sent.");
    EXPECT_EQ(seen->sent.size(), open ? 1u : 0u);
    auto state = capture_state().lock();
    ASSERT_TRUE(state);
    (*state)->call.reset();
  }
  EXPECT_EQ(command_answer("session_send", {{"msg", "{}"}}), "false");  // no call
}

TEST(StatusMessage, KeysInByteOrder) {
  EXPECT_EQ(status_message("live", 0, false), R"({"elapsedMs":0,"sharing":false,"status":"live","t":"status"})");
  EXPECT_EQ(status_message("ended", 1234, true), R"({"elapsedMs":1234,"sharing":true,"status":"ended","t":"status"})");
}

TEST(SessionId, AVersion4UuidEachTime) {
  auto a = new_session_id(), b = new_session_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace korvel
