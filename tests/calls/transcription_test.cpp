// The transcription thread of a call against a stand-in speech program
// (tests/calls/fake_stt.py: scripted results, garbage lines, an early exit,
// a program that never reads) and a recording pair of outboxes.
#include "calls/transcription.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/threads.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

const std::filesystem::path kFake = std::filesystem::path(KORVEL_TEST_SOURCE_DIR) / "calls" / "fake_stt.py";

using testing::eventually;

// Both outboxes, recording what is put in them; the media one answers what
// the test says.
struct Outboxes {
  std::mutex mu;
  std::vector<std::string> session, media;      // guarded by mu
  SendResult media_answer = SendResult::kSent;  // guarded by mu
  bool media_closed = false;                    // guarded by mu: its sink was dropped

  std::vector<std::string> session_texts() {
    std::lock_guard l(mu);
    return session;
  }
  std::vector<std::string> media_texts() {
    std::lock_guard l(mu);
    return media;
  }
};

// Marks the media outbox closed when the transcription drops its sink.
struct MediaEnd {
  std::shared_ptr<Outboxes> boxes;
  ~MediaEnd() {
    std::lock_guard l(boxes->mu);
    boxes->media_closed = true;
  }
};

AudioChunk chunk(Speaker side, std::uint32_t seq, std::int16_t value = 0) {
  return AudioChunk{side, seq, std::vector<std::int16_t>(kChunkSamples, value)};
}

class TranscriptionTest : public ::testing::Test {
 protected:
  // Starts the thread; `program` none means no speech program beside us.
  void start(std::optional<std::filesystem::path> program, std::string language = "english") {
    auto [tx, rx] = make_channel<CaptureItem>();
    capture = std::move(tx);
    TranscriptionInputs in;
    in.session_id = "sid";
    in.capture = std::move(rx);
    auto end = std::make_shared<MediaEnd>(MediaEnd{boxes});
    in.media = [b = boxes, end](std::string text) {
      std::lock_guard l(b->mu);
      if (b->media_answer == SendResult::kSent) b->media.push_back(std::move(text));
      return b->media_answer;
    };
    in.session = [b = boxes](std::string text) {
      std::lock_guard l(b->mu);
      b->session.push_back(std::move(text));
      return true;
    };
    in.connected = connected;
    in.stop = stop;
    in.find_program = [program] { return program; };
    in.call_language = [language] { return language; };
    auto body = std::make_shared<TranscriptionInputs>(std::move(in));
    spawn_detached("transcription", [this, body] {
      transcribe_call(std::move(*body));
      ended = true;
    });
  }

  // Sends `n` chunks of `side` numbered from `first`, `pause` apart.
  void feed(Speaker side, std::uint32_t first, std::uint32_t n, std::chrono::milliseconds pause = 0ms) {
    for (std::uint32_t i = 0; i < n; ++i) {
      capture.send(chunk(side, first + i));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  std::string log() { return testing::read_file(dir / "data" / "launch.log"); }
  std::size_t log_count(const std::string& line) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }  // as the application does from its start
  void TearDown() override {
    capture.reset();
    EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the transcription thread did not end";
  }

  TempDir dir;
  ScopedEnv data{"KORVEL_DATA", (dir / "data").c_str()};
  ScopedEnv check{"FAKE_STT_CHECK", "ok"};
  ScopedEnv run{"FAKE_STT_RUN", "results"};
  ScopedEnv pids{"FAKE_STT_PIDS", (dir / "pids").c_str()};
  std::shared_ptr<Outboxes> boxes = std::make_shared<Outboxes>();
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  CaptureSender capture;
  std::atomic<bool> ended{false};
};

Json parsed(const std::string& text) { return *parse_json(text); }

std::size_t lines_of(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(TranscriptionTest, AnotherLanguageSendsEverySideToTheServiceWithoutAProbe) {
  start(kFake, "other");
  feed(Speaker::kMe, 0, 3);
  feed(Speaker::kThem, 0, 2);
  capture.send(VideoFrame{"", 1234, "0000000000000000", 640, 480});
  ASSERT_TRUE(eventually([&] { return boxes->media_texts().size() == 6; }));
  const auto media = boxes->media_texts();
  // Zero samples: 640 zero bytes, 854 "A" and "==".
  EXPECT_EQ(media[0], R"({"pcm16":")" + std::string(854, 'A') + R"(==","seq":0,"speaker":"me","t":"audio"})");
  EXPECT_EQ(parsed(media[4])["speaker"], "them");
  EXPECT_EQ(media[5], R"({"frame":{"atMs":1234,"hash":"0000000000000000","height":480,"jpegBase64":"",)"
                      R"("sessionId":"sid","width":640},"t":"frame"})");
  EXPECT_EQ(log().find("stt:"), std::string::npos) << log();
  EXPECT_FALSE(std::filesystem::exists(dir / "pids")) << "a program was started";
}

TEST_F(TranscriptionTest, WithoutTheProgramTheCallGoesToTheServiceAndSaysSo) {
  start(std::nullopt);
  feed(Speaker::kMe, 0, 2);
  ASSERT_TRUE(eventually([&] { return boxes->media_texts().size() == 2; }));
  EXPECT_EQ(log_count("stt: no korvel-stt next to the app, calls are transcribed in the cloud"), 1u) << log();
}

TEST_F(TranscriptionTest, ProbeAnswersDecideAndAreLogged) {
  struct Case {
    const char* check;
    bool answer;
    std::string line;  // "" : no line at all
  };
  const Case cases[] = {
      {"ok", true, ""},
      {"no", false, "stt: English is not supported on this computer, this call is transcribed in the cloud"},
      {"no-why", false, "stt: , this call is transcribed in the cloud"},
      {"garbage", false, "stt: korvel-stt did not answer, this call is transcribed in the cloud"},
      {"silent", false, "stt: korvel-stt did not answer, this call is transcribed in the cloud"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "data" / "launch.log", "");
    ScopedEnv mode("FAKE_STT_CHECK", c.check);
    // A program that answers gets time enough for a busy machine to start
    // Python; the silent one is given up after a second.
    const auto wait = std::string_view(c.check) == "silent" ? 1s : 20s;
    EXPECT_EQ(probe_speech_program(kFake, wait), c.answer) << c.check;
    if (c.line.empty()) {
      EXPECT_EQ(log().find("stt:"), std::string::npos) << c.check << ": " << log();
    } else {
      EXPECT_EQ(log_count(c.line), 1u) << c.check << ": " << log();
    }
  }
  EXPECT_FALSE(probe_speech_program(dir / "missing", 1s));
  EXPECT_NE(log().find("stt: korvel-stt did not start ("), std::string::npos) << log();
  start(std::nullopt);  // the fixture's thread must exist for TearDown
}

// After the start-up the check runs once ahead of any call, at the utility
// priority (the program's own too), and says how it went.
TEST_F(TranscriptionTest, TheCheckRunsAheadAtALowPriority) {
  const auto checks = dir / "checks";
  ScopedEnv record("FAKE_STT_CHECKS", checks.c_str());
  for (const char* mode : {"ok", "no"}) {
    ScopedEnv answer("FAKE_STT_CHECK", mode);
    std::thread([] { check_speech_program_ahead([] { return std::optional(kFake); }); }).join();
  }
  EXPECT_EQ(testing::read_file(checks), "batch\nbatch\n");
  EXPECT_EQ(log_count("stt: checked ahead: ok"), 1u) << log();
  EXPECT_EQ(log_count("stt: checked ahead: English is not supported on this computer"), 1u) << log();
  std::thread([] { check_speech_program_ahead([] { return std::nullopt; }); }).join();
  EXPECT_EQ(testing::read_file(checks), "batch\nbatch\n") << "no program, no check";
  // The first call takes the answer given ahead; the next one asks itself.
  ScopedEnv ok("FAKE_STT_CHECK", "ok");
  std::thread([] { check_speech_program_ahead([] { return std::optional(kFake); }); }).join();
  EXPECT_TRUE(speech_program_available(kFake, 20s));
  EXPECT_EQ(testing::read_file(checks), "batch\nbatch\nbatch\n") << "the call ran a check of its own";
  EXPECT_TRUE(speech_program_available(kFake, 20s));
  EXPECT_EQ(testing::read_file(checks), "batch\nbatch\nbatch\nother\n");
  start(std::nullopt);  // the fixture's thread must exist for TearDown
}

TEST_F(TranscriptionTest, AProgramThatDoesNotAnswerIn4sLeavesTheCallToTheService) {
  ScopedEnv mode("FAKE_STT_CHECK", "silent");
  start(kFake);
  feed(Speaker::kMe, 0, 5);  // waits in the capture queue while the probe runs
  ASSERT_TRUE(eventually([&] { return boxes->media_texts().size() == 5; }));
  EXPECT_EQ(log_count("stt: korvel-stt did not answer, this call is transcribed in the cloud"), 1u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(parsed(boxes->media_texts()[i])["seq"], i);
}

TEST_F(TranscriptionTest, ResultLinesBecomeSegmentsNumberedPerSide) {
  start(kFake);
  // At the pace of a call, so the chunk queues never fill, once both
  // programs run (the probe and their starts may be slow on a busy machine).
  feed(Speaker::kMe, 0, 1);
  feed(Speaker::kThem, 0, 1);
  ASSERT_TRUE(eventually([&] { return lines_of(testing::read_file(dir / "pids")) == 2; }));
  for (std::uint32_t i = 1; i < 120; ++i) {
    feed(Speaker::kMe, i, 1);                // 2.4 s: two results and a last one
    if (i < 60) feed(Speaker::kThem, i, 1);  // 1.2 s: one result and a last one
    std::this_thread::sleep_for(20ms);
  }
  capture.reset();  // the call ends: each program's input closes
  ASSERT_TRUE(eventually([&] { return boxes->session_texts().size() == 5 + 3; })) << boxes->session_texts().size();
  EXPECT_TRUE(boxes->media_texts().empty());
  std::vector<std::string> me_ids, them_ids;
  for (const auto& text : boxes->session_texts()) {
    const Json j = parsed(text);
    ASSERT_EQ(j["t"], "segment");
    const Json& s = j["segment"];
    EXPECT_EQ(s["sessionId"], "sid");
    EXPECT_FALSE(s.contains("name"));
    EXPECT_FALSE(s.contains("extra"));
    (s["speaker"] == "me" ? me_ids : them_ids).push_back(s["id"]);
  }
  // The unreadable line after the first final takes no number.
  EXPECT_EQ(me_ids, (std::vector<std::string>{"sid:me:device:0", "sid:me:device:1", "sid:me:device:2",
                                              "sid:me:device:3", "sid:me:device:4"}));
  EXPECT_EQ(them_ids, (std::vector<std::string>{"sid:them:device:0", "sid:them:device:1", "sid:them:device:2"}));
  EXPECT_EQ(log_count("stt: me: {broken"), 1u) << log();
  EXPECT_EQ(log_count("stt: them: {broken"), 1u) << log();
  const Json last = parsed(boxes->session_texts().back());
  EXPECT_EQ(last["segment"]["isFinal"], true);
}

TEST_F(TranscriptionTest, WhileTheLinkIsDownPartialsAreLostAndFinalsKept) {
  connected->store(false);
  start(kFake);
  feed(Speaker::kMe, 0, 60, 20ms);
  capture.send(VideoFrame{"x", 1, "0000000000000001", 2, 2});
  capture.reset();
  ASSERT_TRUE(eventually([&] { return boxes->session_texts().size() == 2; }));
  for (const auto& text : boxes->session_texts()) EXPECT_EQ(parsed(text)["segment"]["isFinal"], true);
  EXPECT_TRUE(boxes->media_texts().empty());  // the frame is dropped, not queued
}

TEST_F(TranscriptionTest, AProgramThatFallsBehindHandsItsSideToTheService) {
  ScopedEnv mode("FAKE_STT_RUN", "stuck");
  start(kFake);
  // A program that never reads is given the start-up allowance, no more.
  const std::uint32_t total = kStartupBacklogLimit + 400;
  feed(Speaker::kMe, 0, total);
  ASSERT_TRUE(eventually([&] { return log_count("stt: me helper fell behind, that side goes to the cloud") == 1; }))
      << log();
  ASSERT_TRUE(eventually(
      [&] { return !boxes->media_texts().empty() && parsed(boxes->media_texts().back())["seq"] == total - 1; }));
  // The oldest chunk the program never got is the first one the service
  // gets; the rest follow in order. Before it: the queue's 100 chunks, what
  // the pipe holds and the one the writer is stuck on.
  const auto media = boxes->media_texts();
  const std::uint32_t first = parsed(media[0])["seq"];
  EXPECT_GE(first, 100u);
  EXPECT_EQ(media.size(), total - first);
  for (std::size_t i = 0; i < media.size(); ++i) EXPECT_EQ(parsed(media[i])["seq"], first + i);
  // The stuck program is killed once the time for the audio it was given
  // is up.
  ASSERT_TRUE(eventually([&] { return testing::read_file(dir / "pids").find('\n') != std::string::npos; }));
  const pid_t pid = std::stoi(testing::read_file(dir / "pids"));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the program still runs";
}

// A busy machine: the probe and the program's start take seconds, and the
// audio of those seconds reaches the program at once when it starts.
TEST_F(TranscriptionTest, AProgramThatStartsSlowlyAndThenKeepsUpKeepsItsSide) {
  ScopedEnv mode("FAKE_STT_RUN", "slow-start");
  start(kFake);
  // 6 s gathered before the program reads: more than its queue and its
  // pipe hold.
  feed(Speaker::kMe, 0, 300);
  std::uint32_t seq = 300;
  for (; seq < 450; ++seq) feed(Speaker::kMe, seq, 1, 20ms);  // then live audio
  capture.reset();
  // The last result covers every chunk: the program heard the whole call.
  ASSERT_TRUE(eventually([&] {
    const auto texts = boxes->session_texts();
    return !texts.empty() && parsed(texts.back())["segment"]["text"] == "last words";
  })) << log();
  EXPECT_EQ(parsed(boxes->session_texts().back())["segment"]["endMs"], seq * 20);
  EXPECT_EQ(log().find("helper fell behind"), std::string::npos) << log();
  EXPECT_TRUE(boxes->media_texts().empty()) << "the side went to the service";
}

// A busy machine slows the program well below live speed: when the call
// ends it still owes seconds of the audio it was given. It gets the time to
// work through them, and what it says then is sent like the rest.
TEST_F(TranscriptionTest, AProgramBehindWhenTheCallEndsIsGivenTimeToFinish) {
  ScopedEnv mode("FAKE_STT_RUN", "behind"), lag("FAKE_STT_BEHIND", "3");
  start(kFake);
  feed(Speaker::kMe, 0, 1);
  ASSERT_TRUE(eventually([&] { return lines_of(testing::read_file(dir / "pids")) == 1; }));
  const pid_t pid = std::stoi(testing::read_file(dir / "pids"));
  std::uint32_t seq = 1;
  for (; seq < 125; ++seq) feed(Speaker::kMe, seq, 1, 20ms);  // 2.5 s of live audio
  capture.reset();                                            // the call ends while the program is 3 s behind
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the program still runs";
  const auto texts = boxes->session_texts();
  ASSERT_FALSE(texts.empty()) << log();
  const Json last = parsed(texts.back())["segment"];
  EXPECT_EQ(last["text"], "last words") << "the end of the call was not transcribed";
  EXPECT_EQ(last["endMs"], seq * 20);
}

TEST(SpeechProgramStop, TheWaitFollowsHowFarBehindTheProgramIs) {
  struct Case {
    bool reading;
    std::uint64_t given_ms, written_ms, heard_ms;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {false, 5000, 2000, 0, kReapAfter + 30s},      // still starting, its input full: owes its start-up too
      {false, 1000, 1000, 0, kReapAfter + 2s},       // all of it written: owes all of it
      {false, 0, 0, 0, kReapAfter},                  // given nothing: nothing to wait for
      {true, 5000, 5000, 5000, kReapAfter},          // caught up
      {true, 5000, 5000, 6000, kReapAfter},          // a result beyond what was counted
      {true, 6000, 6000, 1000, kReapAfter + 10s},    // 5 s behind: twice that
      {true, 6000, 3000, 1000, kReapAfter + 10s},    // behind with its input full: the same
      {true, 60000, 60000, 1000, kReapAfter + 30s},  // far behind: bounded
  };
  for (const auto& c : cases) {
    SideProgress progress;
    progress.reading = c.reading;
    progress.given_bytes = c.given_ms * 32;
    progress.written_bytes = c.written_ms * 32;
    progress.heard_ms = c.heard_ms;
    EXPECT_EQ(reap_wait(progress), c.wait)
        << c.given_ms << " given, " << c.written_ms << " written, " << c.heard_ms << " heard";
  }
}

// A short call on a busy machine: it ends before the program reads. The
// audio held for it is still given to it, and it is waited for.
TEST_F(TranscriptionTest, AudioHeldForASlowStartIsTranscribedWhenTheCallEndsFirst) {
  ScopedEnv mode("FAKE_STT_RUN", "slow-start");
  start(kFake);
  feed(Speaker::kMe, 0, 300);  // 6 s: more than the queue and the pipe hold
  capture.reset();
  ASSERT_TRUE(eventually([&] {
    const auto texts = boxes->session_texts();
    return !texts.empty() && parsed(texts.back())["segment"]["text"] == "last words";
  })) << log();
  EXPECT_EQ(parsed(boxes->session_texts().back())["segment"]["endMs"], 300 * 20);
}

// A short call on a machine so busy that the program is still loading when
// the call ends, for longer than twice the call's audio: its lines are all
// still to come, and it is not stopped before they are.
TEST_F(TranscriptionTest, AProgramStillStartingWhenAShortCallEndsIsWaitedFor) {
  ScopedEnv mode("FAKE_STT_RUN", "slow-start"), start_up("FAKE_STT_START", "10");
  start(kFake);
  // 3 s, more than its input takes unread: a wait of kReapAfter and twice the
  // audio would end before the start-up.
  feed(Speaker::kMe, 0, 150);
  capture.reset();
  ASSERT_TRUE(eventually([&] {
    const auto texts = boxes->session_texts();
    return !texts.empty() && parsed(texts.back())["segment"]["text"] == "last words";
  })) << log();
  EXPECT_EQ(parsed(boxes->session_texts().back())["segment"]["endMs"], 150 * 20);
}

// A sound server may hand out seconds of audio in one block, and a busy
// machine may leave the program unscheduled for a moment: the block
// overfills the program's queue, yet none of it waits the 2 s that would be
// falling behind. The program keeps its side and hears the whole call.
TEST_F(TranscriptionTest, ABlockOfAudioThatOverfillsTheQueueIsNotFallingBehind) {
  ScopedEnv mode("FAKE_STT_RUN", "pause"), pause("FAKE_STT_PAUSE", "0.7");
  start(kFake);
  std::uint32_t seq = 0;
  for (; seq < 60; ++seq) feed(Speaker::kMe, seq, 1, 20ms);  // live: the program reads, then pauses
  feed(Speaker::kMe, seq, 300);                              // 6 s at once: more than the queue and the pipe hold
  seq += 300;
  for (const std::uint32_t end = seq + 75; seq < end; ++seq) feed(Speaker::kMe, seq, 1, 20ms);
  capture.reset();
  ASSERT_TRUE(eventually([&] {
    const auto texts = boxes->session_texts();
    return !texts.empty() && parsed(texts.back())["segment"]["text"] == "last words";
  })) << log();
  EXPECT_EQ(log().find("helper fell behind"), std::string::npos) << log();
  EXPECT_TRUE(boxes->media_texts().empty()) << "the side went to the service";
  EXPECT_EQ(parsed(boxes->session_texts().back())["segment"]["endMs"], seq * 20);
}

TEST_F(TranscriptionTest, AProgramSlowerThanLiveAudioStillHandsItsSideToTheService) {
  ScopedEnv mode("FAKE_STT_RUN", "slow");
  start(kFake);
  std::uint32_t seq = 0;
  ASSERT_TRUE(eventually([&] {
    feed(Speaker::kMe, seq++, 1);
    std::this_thread::sleep_for(5ms);
    return log_count("stt: me helper fell behind, that side goes to the cloud") == 1;
  })) << log();
  feed(Speaker::kMe, seq, 1);
  ASSERT_TRUE(
      eventually([&] { return !boxes->media_texts().empty() && parsed(boxes->media_texts().back())["seq"] == seq; }));
  const auto media = boxes->media_texts();
  const std::uint32_t first = parsed(media[0])["seq"];
  for (std::size_t i = 0; i < media.size(); ++i) EXPECT_EQ(parsed(media[i])["seq"], first + i);
}

TEST_F(TranscriptionTest, AProgramThatStopsHandsItsSideToTheService) {
  ScopedEnv mode("FAKE_STT_RUN", "exit");
  start(kFake);
  std::uint32_t seq = 0;
  ASSERT_TRUE(eventually([&] {
    feed(Speaker::kMe, seq++, 1);
    std::this_thread::sleep_for(5ms);
    return !boxes->media_texts().empty();
  })) << log();
  EXPECT_EQ(log_count("stt: me helper stopped, that side goes to the cloud"), 1u) << log();
  EXPECT_EQ(log_count("stt: me: {\"error\": \"the decoder gave up\"}"), 1u) << log();
  EXPECT_GE(parsed(boxes->media_texts()[0])["seq"].get<std::uint32_t>(), 10u);
  feed(Speaker::kMe, seq, 3);  // from now on the side stays with the service
  ASSERT_TRUE(eventually([&] { return parsed(boxes->media_texts().back())["seq"] == seq + 2; }));
  EXPECT_EQ(testing::read_file(dir / "pids").size(), testing::read_file(dir / "pids").find('\n') + 1)
      << "a side never returns to a program";
}

TEST_F(TranscriptionTest, TheStopFlagEndsTheThreadAndAProgramDeafToItsEndIsKilled) {
  ScopedEnv mode("FAKE_STT_RUN", "deaf");
  start(kFake);
  feed(Speaker::kThem, 0, 10);
  ASSERT_TRUE(eventually([&] { return testing::read_file(dir / "pids").find('\n') != std::string::npos; }));
  const pid_t pid = std::stoi(testing::read_file(dir / "pids"));
  stop->store(true);
  const auto stopped = std::chrono::steady_clock::now();
  feed(Speaker::kThem, 10, 1);  // taken after the stop: dropped, and the thread ends
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  {
    std::lock_guard l(boxes->mu);
    EXPECT_TRUE(boxes->media_closed) << "the media outbox stays open";
  }
  EXPECT_FALSE(capture.send(chunk(Speaker::kThem, 11))) << "the capture queue stays open";
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the program still runs";
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1300ms) << "killed before its 1.4 s";
  EXPECT_TRUE(eventually([&] {
    return log_count(
               "stt: korvel-stt had not ended at its deadline and was stopped; what it had not written is lost") == 1;
  })) << log();
  EXPECT_TRUE(boxes->media_texts().empty());
}

TEST_F(TranscriptionTest, DropsWhileTheLinkIsDownAreNeverLogged) {
  connected->store(false);
  start(kFake, "other");
  feed(Speaker::kMe, 0, 1000);
  capture.reset();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(log_count("call audio dropped"), 0u) << log();
}

TEST_F(TranscriptionTest, DropsOfAFullOutboxAreLoggedAtEvery500) {
  {
    std::lock_guard l(boxes->mu);
    boxes->media_answer = SendResult::kFull;
  }
  start(kFake, "other");
  feed(Speaker::kThem, 0, 1200);
  capture.reset();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(log_count("call audio dropped"), 2u) << log();
  EXPECT_EQ(log_count("call audio dropped 500 chunks because the service could not keep up"), 1u) << log();
  EXPECT_EQ(log_count("call audio dropped 1000 chunks because the service could not keep up"), 1u) << log();
}

TEST_F(TranscriptionTest, AnEndedLinkEndsTheThread) {
  start(kFake, "other");
  {
    std::lock_guard l(boxes->mu);
    boxes->media_answer = SendResult::kClosed;
  }
  feed(Speaker::kMe, 0, 1);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_FALSE(capture.send(chunk(Speaker::kMe, 1)));
}

TEST(SpeechProgramLines, WhatCountsAsAResultOrACheck) {
  struct Case {
    const char* line;
    bool heard;
  };
  const Case cases[] = {
      {R"({"text":"hi","final":true,"startMs":0,"endMs":20})", true},
      {R"(  {"text":"hi","final":false,"startMs":5,"endMs":20,"more":[1]}  )", true},
      {R"({"text":"hi","final":true,"startMs":-1,"endMs":20})", false},
      {R"({"text":"hi","final":true,"startMs":1.5,"endMs":20})", false},
      {R"({"text":"hi","final":"yes","startMs":0,"endMs":20})", false},
      {R"({"text":"hi","final":true,"startMs":0})", false},
      {R"({"error":"model missing"})", false},
      {R"([{"text":"hi","final":true,"startMs":0,"endMs":20}])", false},
      {R"({"text":"hi","final":true,"startMs":0,"endMs":20} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_heard(c.line).has_value(), c.heard) << c.line;

  EXPECT_EQ(parse_check(R"({"ok":true})")->ok, true);
  EXPECT_EQ(parse_check(R"({"ok":false,"why":null})")->why, std::nullopt);
  EXPECT_EQ(parse_check("{\"ok\":false,\"why\":\"no model\"}\n")->why, "no model");
  EXPECT_FALSE(parse_check(R"({"ok":false,"why":3})"));
  EXPECT_FALSE(parse_check(R"({"why":"x"})"));
  EXPECT_FALSE(parse_check(""));
}

}  // namespace
}  // namespace korvel
