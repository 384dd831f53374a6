// Capture against a private PulseAudio daemon: a sine source as the
// microphone ("me"), a tone played into a null sink as the system audio
// ("them"), and daemons without the devices, which must fail with the
// microphone's error and never hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>

#include "capture/capture_state.h"
#include "capture/desktop_part/microphone.h"
#include "capture/desktop_part/system_audio.h"
#include "capture/desktop_part/voice.h"
#include "platform/desktop_part/audio_input.h"
#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulse;
using testing::ScopedEnv;
using testing::TempDir;

// Generous: other builds load the machine while the tests run.
constexpr auto kPatience = 60s;

const std::vector<std::string> kSpeakersAndMicrophone = {"module-null-sink sink_name=speakers",
                                                         "module-sine-source source_name=mic frequency=440"};

// Receives chunks until `want` have arrived or patience runs out.
std::vector<AudioChunk> collect(CaptureReceiver& rx, std::size_t want, Speaker side) {
  std::vector<AudioChunk> out;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (out.size() < want) {
    std::optional<CaptureItem> item;
    if (rx.recv_until(deadline, item) != RecvStatus::kItem) break;
    if (auto* c = std::get_if<AudioChunk>(&*item); c && c->side == side) out.push_back(std::move(*c));
  }
  return out;
}

// A raw 16 kHz mono s16le sine of `amplitude` (of full scale) lasting `seconds`.
std::filesystem::path write_tone(const std::filesystem::path& path, double amplitude, double seconds) {
  std::ofstream out(path, std::ios::binary);
  const int n = static_cast<int>(16000 * seconds);
  for (int i = 0; i < n; ++i) {
    const auto s = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * 500 * i / 16000.0)));
    out.put(static_cast<char>(s & 0xff));
    out.put(static_cast<char>((s >> 8) & 0xff));
  }
  return path;
}

class PulseTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& modules) {
    pulse = std::make_unique<PrivatePulse>(dir / "pulse", modules);
    ASSERT_TRUE(pulse->ok()) << pulse->error();
  }
  TempDir dir;
  ScopedEnv data{"KORVEL_DATA", (dir / "data").c_str()};
  std::unique_ptr<PrivatePulse> pulse;
};

TEST_F(PulseTest, TheSineSourceIsTheMicrophone) {
  start(kSpeakersAndMicrophone);
  auto config = default_microphone_config();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(sample_format_name(config->format), "f32");
  EXPECT_EQ(config->channels, 1);

  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  auto stop = start_microphone_and_wait(std::move(tx), stats);
  ASSERT_TRUE(stop) << "the microphone did not start";
  const auto chunks = collect(rx, 50, Speaker::kMe);
  ASSERT_EQ(chunks.size(), 50u);
  for (std::uint32_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i].seq, i);
  // A steady tone: every chunk after the first few has the same level.
  const std::uint32_t level = chunk_level(chunk_rms(chunks[40].samples));
  EXPECT_GT(level, 100u);
  for (std::size_t i = 10; i < chunks.size(); ++i)
    EXPECT_NEAR(chunk_level(chunk_rms(chunks[i].samples)), level, 10) << i;
  EXPECT_GE(stats->me_chunks.load(), 50u);
  EXPECT_EQ(stats->them_chunks.load(), 0u);

  stop->send(std::monostate{});
  // Once stopped, the microphone drops its converter: the queue closes.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<CaptureItem> item;
  RecvStatus status;
  while ((status = rx.recv_until(deadline, item)) == RecvStatus::kItem) {
  }
  EXPECT_EQ(status, RecvStatus::kClosed);
}

TEST_F(PulseTest, AToneIntoTheSpeakersArrivesAsThemChunksOfItsLevel) {
  start(kSpeakersAndMicrophone);
  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  // Record first: a player starts late, and what plays before the recorder
  // runs is lost.
  auto them = start_system_audio(tx, stats);
  ASSERT_TRUE(them) << them.error().message;
  const auto tone = write_tone(dir / "tone.raw", 0.25, 3.0);
  auto player = pulse->start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                   "--device=speakers", tone.string()});
  ASSERT_TRUE(player) << player.error().message;

  // rms of a sine of amplitude 0.25 is 0.25/√2 ≈ 0.1768: level 566. A
  // loaded machine may let the player run dry for a moment, so the level is
  // judged by the median of the loud chunks, not by every one.
  std::vector<std::uint32_t> loud;
  std::optional<std::uint32_t> last_seq;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (loud.size() < 40 && std::chrono::steady_clock::now() < deadline) {
    auto chunks = collect(rx, 1, Speaker::kThem);
    if (chunks.empty()) break;
    if (last_seq) {
      EXPECT_EQ(chunks[0].seq, *last_seq + 1);
    }
    last_seq = chunks[0].seq;
    const std::uint32_t level = chunk_level(chunk_rms(chunks[0].samples));
    if (level > 300) loud.push_back(level);
  }
  ASSERT_EQ(loud.size(), 40u) << "the tone did not arrive";
  std::nth_element(loud.begin(), loud.begin() + 20, loud.end());
  EXPECT_NEAR(loud[20], 566, 12);
  EXPECT_GE(stats->them_chunks.load(), 40u);
  EXPECT_EQ(stats->me_chunks.load(), 0u);
  them->reset();
}

TEST_F(PulseTest, BothSidesOfACallShowInTheCounts) {
  start(kSpeakersAndMicrophone);
  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  {
    ActiveCapture call;
    call.session_id = "call";
    call.streams.stats = stats;
    capture_state().lock().value()->call = std::move(call);
  }
  auto them = start_system_audio(tx, stats);
  ASSERT_TRUE(them) << them.error().message;
  auto me = start_microphone_and_wait(tx, stats);
  ASSERT_TRUE(me);
  tx.reset();
  EXPECT_EQ(collect(rx, 25, Speaker::kMe).size(), 25u);
  EXPECT_EQ(collect(rx, 25, Speaker::kThem).size(), 25u);
  auto counts = command_table().call("capture_counts").get();
  ASSERT_TRUE(counts);
  EXPECT_GE((*counts)[0].get<std::uint64_t>(), 25u);
  EXPECT_GE((*counts)[1].get<std::uint64_t>(), 25u);
  EXPECT_GT((*counts)[2].get<std::uint32_t>(), 0u);  // the sine
  EXPECT_EQ((*counts)[3].get<std::uint32_t>(), 0u);  // silent speakers
  capture_state().lock().value()->call.reset();
  EXPECT_EQ(dump_json(*command_table().call("capture_counts").get()), "[0,0,0,0]");
}

TEST_F(PulseTest, VoiceInputStreamsTheMicrophoneToThePages) {
  start(kSpeakersAndMicrophone);
  auto events = std::make_shared<RecordingEmitter>();
  set_event_emitter(events);
  ASSERT_TRUE(set_voice(true));
  auto first = command_table().call("voice_start").get();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(command_table().call("voice_start").get().has_value());  // already running: nothing new

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (events->sent().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dump_json(*command_table().call("voice_stop").get()), "null");
  while ((events->sent().empty() || events->sent().back().name != "voice-ended") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto sent = events->sent();
  ASSERT_GE(sent.size(), 4u);
  for (std::size_t i = 0; i + 2 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].name, "voice-audio");
    EXPECT_EQ(sent[i].payload.get<std::string>().size(), 4268u) << i;
  }
  EXPECT_EQ(sent.back().name, "voice-ended");
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& e) { return e.name == "voice-ended"; }), 1);
  set_event_emitter(nullptr);
}

// The losses a running capture reports, in order.
class Losses {
 public:
  LossReporter reporter() {
    return [this](const CaptureLoss& loss) {
      std::lock_guard<std::mutex> l(mu_);
      kinds_.push_back(loss.kind);
    };
  }
  std::vector<CaptureLoss::Kind> kinds() {
    std::lock_guard<std::mutex> l(mu_);
    return kinds_;
  }

 private:
  std::mutex mu_;
  std::vector<CaptureLoss::Kind> kinds_;  // guarded by mu_
};

// A microphone unplugged in the middle of a call: the server would move the
// stream to the only source left, the speakers' monitor, and "me" would carry
// the other side. The stream stays on its device instead and ends with it:
// no me chunk comes once the other side speaks, the loss is reported as the
// microphone's, and the me level reads 0.
TEST_F(PulseTest, AnUnpluggedMicrophoneIsReportedNotFollowedToTheSpeakers) {
  start(kSpeakersAndMicrophone);
  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  Losses losses;
  auto them = start_system_audio(tx, stats, losses.reporter());
  ASSERT_TRUE(them) << them.error().message;
  auto me = start_microphone_and_wait(tx, stats, losses.reporter());
  ASSERT_TRUE(me) << "the microphone did not start";
  ASSERT_EQ(collect(rx, 25, Speaker::kMe).size(), 25u);

  ASSERT_TRUE(pulse->unload_module("module-sine-source"));
  const auto tone = write_tone(dir / "tone.raw", 0.25, 3.0);
  auto player = pulse->start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                   "--device=speakers", tone.string()});
  ASSERT_TRUE(player) << player.error().message;
  // Until the other side has been loud for 40 chunks: every me chunk after
  // its first loud one is the speakers' sound taken for mine.
  std::size_t loud_them = 0, me_after = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<CaptureItem> item;
  while (loud_them < 40 && rx.recv_until(deadline, item) == RecvStatus::kItem) {
    const auto& chunk = std::get<AudioChunk>(*item);
    if (chunk.side == Speaker::kThem && chunk_level(chunk_rms(chunk.samples)) > 300) ++loud_them;
    if (chunk.side == Speaker::kMe && loud_them > 0) ++me_after;
  }
  ASSERT_EQ(loud_them, 40u) << "the other side's tone did not arrive";
  EXPECT_EQ(me_after, 0u) << "the microphone's stream followed the server to the speakers' monitor";
  ASSERT_TRUE(testing::eventually([&] { return !losses.kinds().empty(); })) << "the lost microphone was not reported";
  EXPECT_EQ(losses.kinds(), std::vector<CaptureLoss::Kind>{CaptureLoss::kMicrophone});
  EXPECT_EQ(stats->me_level.load(), 0u);
  EXPECT_GT(stats->them_level.load(), 0u);  // the other side is still heard
  me->send(std::monostate{});
  them->reset();
}

// The sound server ends in the middle of a call: both streams report the
// server's loss (the call reports it once), and both levels read 0.
TEST_F(PulseTest, ASoundServerThatEndsIsReportedAsTheServersLoss) {
  start(kSpeakersAndMicrophone);
  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  Losses losses;
  auto them = start_system_audio(tx, stats, losses.reporter());
  ASSERT_TRUE(them) << them.error().message;
  auto me = start_microphone_and_wait(tx, stats, losses.reporter());
  ASSERT_TRUE(me) << "the microphone did not start";
  ASSERT_EQ(collect(rx, 25, Speaker::kMe).size(), 25u);
  pulse->kill_daemon();
  ASSERT_TRUE(testing::eventually([&] { return losses.kinds().size() == 2; })) << losses.kinds().size();
  EXPECT_EQ(losses.kinds(), (std::vector<CaptureLoss::Kind>{CaptureLoss::kSoundServer, CaptureLoss::kSoundServer}));
  EXPECT_EQ(stats->me_level.load(), 0u);
  EXPECT_EQ(stats->them_level.load(), 0u);
  me->send(std::monostate{});
  them->reset();
}

TEST_F(PulseTest, WithoutAnInputThereIsNoMicrophone) {
  start({"module-null-sink sink_name=speakers"});  // the default source is only the speakers' monitor
  auto config = default_microphone_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "no microphone");

  auto [tx, rx] = make_channel<CaptureItem>();
  auto [stop_tx, stop_rx] = make_channel<std::monostate>();
  auto [ready_tx, ready_rx] = make_channel<Status>();
  start_call_microphone(std::move(tx), std::move(stop_rx), std::make_shared<CaptureStats>(), std::move(ready_tx));
  auto outcome = await_microphone(ready_rx, 1s);
  EXPECT_EQ(outcome.kind, ReadyOutcome::kFailed);
  EXPECT_EQ(outcome.text, "no microphone");

  ASSERT_TRUE(set_voice(true));
  EXPECT_EQ(command_table().call("voice_start").get().error().message,
            "No microphone was found. Connect one, then try again.");
  const Json permissions = *command_table().call("capture_permissions").get();
  EXPECT_EQ(permissions["microphone"], "denied");
  EXPECT_EQ(permissions["microphone_why"], "No microphone was found. Connect one, then try again.");
}

TEST_F(PulseTest, AnEmptyServerHasNeitherSide) {
  start({});
  EXPECT_EQ(default_microphone_config().error().message, "no microphone");
  auto [tx, rx] = make_channel<CaptureItem>();
  auto them = start_system_audio(tx, std::make_shared<CaptureStats>());
  ASSERT_FALSE(them);
  EXPECT_EQ(them.error().message, "no system audio");
  EXPECT_FALSE(start_microphone_and_wait(tx, std::make_shared<CaptureStats>()));
}

TEST(NoSoundServer, FailsAtOnceWithTheServerError) {
  TempDir dir;
  ScopedEnv pulse("PULSE_SERVER", ("unix:" + (dir / "nothing-here").string()).c_str());
  auto config = default_microphone_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message.rfind("audio server: ", 0), 0u) << config.error().message;
  EXPECT_FALSE(microphone_available());
  auto [tx, rx] = make_channel<CaptureItem>();
  EXPECT_FALSE(start_microphone_and_wait(tx, std::make_shared<CaptureStats>()));
}

}  // namespace
}  // namespace korvel
