// A whole call on this machine, through the process command table: a private
// PulseAudio daemon (the "microphone" a pipe source that speaks, the other
// side espeak-ng played into the null sink), an X server of our own for the
// screen, the real korvel-stt per side, and a websocket service of our own
// that echoes every final segment it is sent, as the service does. The
// segments of both sides are stored, moments detected, and the call ends with
// its rows complete.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/commands.h"
#include "base/events.h"
#include "base/json.h"
#include "base/process.h"
#include "calls/call_fixture.h"
#include "calls/fake_ws_server.h"
#include "capture/capture_state.h"
#include "capture/source_picker.h"
#include "local/embedding.h"
#include "support/command_answer.h"
#include "support/private_pulse.h"
#include "support/private_x.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::command_answer;
using testing::PrivatePulse;
using testing::PrivateX;
using testing::ScopedEnv;

constexpr auto kPatience = 120s;

template <class F>
bool eventually(F done, std::chrono::seconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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
    set_embedder_for_tests([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
      std::vector<Vector> out;
      for (const auto& t : texts) out.push_back(word_vector(t));
      return out;
    });
    // korvel-stt is found beside the running executable, as beside korvel.
    const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvel-stt";
    std::error_code ignored;  // already there from an earlier run
    std::filesystem::create_symlink(std::filesystem::path(KORVEL_BIN_DIR) / "korvel-stt", here, ignored);
    set_event_emitter(events);
  }
  void TearDown() override {
    (void)command_answer("capture_stop");  // a test that failed half-way leaves no call behind
    EXPECT_TRUE(eventually([] { return !call_finishing().load(); }));
    set_event_emitter(nullptr);
    CallStoreTest::TearDown();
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
};

// Writes `audio` into the pipe source's file at the pace of real time, from
// a thread of its own.
class MicrophoneVoice {
 public:
  MicrophoneVoice(std::filesystem::path fifo, std::string audio)
      : thread_([fifo = std::move(fifo), audio = std::move(audio), this] {
          std::ofstream out(fifo, std::ios::binary);
          auto next = std::chrono::steady_clock::now();
          for (std::size_t at = 0; at < audio.size() && !quit_; at += 640) {
            out.write(audio.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(640, audio.size() - at)));
            out.flush();
            next += 20ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~MicrophoneVoice() {
    quit_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Echoes every final segment it is sent back to the call, as the service does.
class Echo {
 public:
  explicit Echo(testing::FakeWsServer& server)
      : thread_([&server, this] {
          std::size_t seen = 0;
          while (!quit_) {
            const auto frames = server.frames();
            for (; seen < frames.size(); ++seen) {
              auto j = parse_json(frames[seen]);
              if (j && j->value("t", "") == "segment" && (*j)["segment"].value("isFinal", false)) {
                server.send_text(frames[seen]);
              }
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Echo() {
    quit_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

TEST_F(WholeCall, BothSidesAreTranscribedHereStoredAndTheCallEnds) {
  const auto fifo = dir_.path() / "mic.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PrivatePulse pulse(dir_.path() / "pulse",
                     {"module-null-sink sink_name=speakers",
                      "module-pipe-source source_name=mic format=s16le rate=16000 channels=1 file=" + fifo.string()});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  PrivateX x;
  ASSERT_TRUE(x.ok()) << x.error();
  testing::FakeWsServer service;
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port());
  ScopedEnv api("KORVEL_API_URL", url.c_str());
  Echo echo(service);

  const std::string them = spoken(dir_.path(), "them", "en-us", "We should schedule the meeting for next week.");
  const std::string me = spoken(dir_.path(), "me", "en-us", "Please send the report to my manager tomorrow.");

  install_source_picker([](PickerReply reply) {
    on_picker_result(reply, PickerPick{PickedDisplay{0}, 1024, 768});
    return Status{};
  });
  ASSERT_EQ(command_answer("capture_choose"), R"({"kind":"screen","label":"Entire screen"})");
  const std::string started = command_answer("capture_start", {{"share", true}, {"project", "Web"}});
  ASSERT_EQ(started.size(), 38u) << started;
  const std::string id = parse_json(started)->get<std::string>();
  ASSERT_TRUE(eventually([&] { return !service.frames().empty(); })) << "no hello reached the service";
  EXPECT_EQ(*parse_json(service.frames()[0]), Json::parse(R"({"keep":true,"sessionId":")" + id + R"(","t":"hello","token":""})"));

  {
    // The other side first (a promise counts only after them), then me.
    auto player = pulse.start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                    "--device=speakers", (dir_.path() / "them.raw").string()});
    ASSERT_TRUE(player) << player.error().message;
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM transcript_segments WHERE speaker = 'them'") > 0; }))
        << "nothing of the other side was stored";
  }
  {
    MicrophoneVoice mic(fifo, me);
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM transcript_segments WHERE speaker = 'me'") > 0; }))
        << "nothing of my side was stored";
  }
  EXPECT_EQ(command_answer("capture_stop"), "null");
  ASSERT_TRUE(eventually([] { return !call_finishing().load(); }));

  // Local segments: ids of the device, the call's session, both sides.
  for (const auto& row : rows("SELECT id FROM transcript_segments")) {
    EXPECT_TRUE(row.starts_with(id + ":me:device:") || row.starts_with(id + ":them:device:")) << row;
  }
  EXPECT_EQ(rows("SELECT title || '|' || keep || '|' || project || '|' || (ended_at IS NOT NULL) FROM sessions"),
            (std::vector<std::string>{"Call · Web|1|Web|1"}));
  EXPECT_EQ(rows("SELECT kind FROM events WHERE id = 'call-start-" + id + "'"), (std::vector<std::string>{"call_start"}));
  EXPECT_GE(count("SELECT count(*) FROM events WHERE kind = 'question' AND source_ref = '" + id + "'"), 1)
      << "no question detected";
  EXPECT_GE(count("SELECT count(*) FROM promises WHERE session_id = '" + id + "' AND status = 'open'"), 1)
      << "no promise detected";
  // The service heard the call end, and frames of the shared screen.
  const auto frames = service.frames();
  EXPECT_EQ(frames.back(), R"({"t":"bye"})");
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) { return f.starts_with(R"({"frame":)"); }));
}

}  // namespace
}  // namespace korvel
