// Audio capture costs, as a plain program:
//  1. CPU per minute of two-sided capture: a private PulseAudio daemon with a
//     sine microphone and a tone playing into its speakers, both sides
//     recorded into one capture queue for `seconds` of wall time; our
//     process's CPU time scaled to a minute, and the chunks that arrived
//     against the 50 per second per side that the audio holds.
//  2. Chunks lost at 2x real-time feed: both converters fed from their own
//     threads (48 kHz stereo microphone, 16 kHz mono system audio, 10 ms
//     buffers) twice as fast as real time, one consumer draining the queue;
//     lost = chunks cut - chunks received, plus gaps in the sequence numbers.
//  3. The stop of a recording: 3 s of 320 x 200 pictures at 24 a second
//     recorded as a call's screen stream does, while ffmpeg records the sine
//     microphone (which the daemon hands out in blocks of about 2 s) and the
//     speakers' monitor of the private daemon; the time the stop's own share
//     takes (closing the file, handing its finish to a thread), against the
//     1 s a stop may take; when the file was whole after the stop, the
//     lengths of its video and sound against the 3 s recorded, whether it
//     decodes; beside the same recording without sound.
//
// Usage: bench_capture_bench [seconds of live capture, default 20]
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/process.h"
#include "capture/desktop_part/microphone.h"
#include "capture/recorder.h"
#include "local/onnx_runner.h"
#include "capture/side_converter.h"
#include "capture/desktop_part/system_audio.h"
#include "capture/stream_recording.h"
#include "platform/desktop_part/audio_input.h"
#include "support/private_pulse.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Tally {
  std::uint64_t chunks[2] = {0, 0};
  std::uint64_t gaps[2] = {0, 0};
  std::uint32_t next[2] = {0, 0};
  void add(const AudioChunk& c) {
    const int s = static_cast<int>(c.side);
    if (c.seq != next[s]) ++gaps[s];
    next[s] = c.seq + 1;
    ++chunks[s];
  }
};

// Drains the queue until it closes.
Tally drain(CaptureReceiver& rx) {
  Tally t;
  while (auto item = rx.recv()) {
    if (auto* c = std::get_if<AudioChunk>(&*item)) t.add(*c);
  }
  return t;
}

int live_capture(double seconds) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvel-capture-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testing::PrivatePulse pulse(
      dir, {"module-null-sink sink_name=speakers", "module-sine-source source_name=mic frequency=440"});
  if (!pulse.ok()) {
    std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
    return 1;
  }
  {
    std::ofstream tone(dir / "tone.raw", std::ios::binary);
    for (int i = 0; i < static_cast<int>(16000 * (seconds + 10)); ++i) {
      const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 500 * i / 16000.0));
      tone.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  auto them = start_system_audio(tx, stats);
  auto me = start_microphone_and_wait(tx, stats);
  tx.reset();
  if (!them || !me) {
    std::fprintf(stderr, "capture did not start\n");
    return 1;
  }
  auto player = pulse.start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                  "--device=speakers", (dir / "tone.raw").string()});
  Tally tally;
  std::thread consumer([&] { tally = drain(rx); });
  // An idle null sink renders nothing: measure once the tone plays.
  while (stats->them_chunks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const std::uint64_t me0 = stats->me_chunks.load(), them0 = stats->them_chunks.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const std::uint64_t me_n = stats->me_chunks.load() - me0, them_n = stats->them_chunks.load() - them0;
  me->send(std::monostate{});
  me.reset();
  them->reset();
  consumer.join();
  std::printf("live two-sided capture: %.1f s wall, CPU %.3f s = %.2f CPU-seconds per minute (%.2f %% of one core)\n",
              wall, cpu, cpu * 60.0 / wall, 100.0 * cpu / wall);
  std::printf("  chunks in that time: me %llu, them %llu (audio holds %.0f per side)\n",
              static_cast<unsigned long long>(me_n), static_cast<unsigned long long>(them_n), wall * 50);
  std::printf(
      "  whole run: received me %llu / cut %llu, them %llu / cut %llu, sequence gaps me %llu, them %llu\n",
      static_cast<unsigned long long>(tally.chunks[0]), static_cast<unsigned long long>(stats->me_chunks.load()),
      static_cast<unsigned long long>(tally.chunks[1]), static_cast<unsigned long long>(stats->them_chunks.load()),
      static_cast<unsigned long long>(tally.gaps[0]), static_cast<unsigned long long>(tally.gaps[1]));
  std::filesystem::remove_all(dir);
  return 0;
}

// Feeds `converter` with 10 ms buffers of a sine, `speed` times real time.
void feed_paced(SideConverter converter, std::uint32_t rate, std::uint16_t channels, double audio_seconds,
                double speed) {
  const std::size_t frames = rate / 100;
  std::vector<float> buffer(frames * channels);
  const auto start = Clock::now();
  const int buffers = static_cast<int>(audio_seconds * 100);
  for (int b = 0; b < buffers; ++b) {
    for (std::size_t f = 0; f < frames; ++f) {
      const float v = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(b * frames + f) /
                                      static_cast<float>(rate));
      for (std::uint16_t c = 0; c < channels; ++c) buffer[f * channels + c] = v;
    }
    feed_audio_converter(converter, buffer, channels);
    std::this_thread::sleep_until(start + std::chrono::duration<double>((b + 1) / 100.0 / speed));
  }
}

void double_speed_feed(double audio_seconds) {
  auto [tx, rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  SideConverter me = new_side_converter(Speaker::kMe, tx, 48000);
  SideConverter them = new_side_converter(Speaker::kThem, tx, 16000);
  me.stats = them.stats = stats;
  tx.reset();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  Tally tally;
  std::thread consumer([&] { tally = drain(rx); });
  std::thread mic(feed_paced, std::move(me), 48000, 2, audio_seconds, 2.0);
  std::thread sys(feed_paced, std::move(them), 16000, 1, audio_seconds, 2.0);
  mic.join();
  sys.join();
  consumer.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const auto cut_me = stats->me_chunks.load(), cut_them = stats->them_chunks.load();
  std::printf("2x real-time feed: %.0f s of audio per side in %.1f s, CPU %.3f s (with making the sine)\n",
              audio_seconds, wall, cpu);
  std::printf(
      "  me: cut %llu, received %llu, lost %llu, gaps %llu; them: cut %llu, received %llu, lost %llu, gaps %llu\n",
      static_cast<unsigned long long>(cut_me), static_cast<unsigned long long>(tally.chunks[0]),
      static_cast<unsigned long long>(cut_me - tally.chunks[0]), static_cast<unsigned long long>(tally.gaps[0]),
      static_cast<unsigned long long>(cut_them), static_cast<unsigned long long>(tally.chunks[1]),
      static_cast<unsigned long long>(cut_them - tally.chunks[1]), static_cast<unsigned long long>(tally.gaps[1]));
}

std::string tool_out(const std::vector<std::string>& argv) {
  auto run = run_process(argv, {.deadline = std::chrono::milliseconds(60000)});
  return run && run->ok() ? run->out : std::string();
}

// The duration ffprobe reads of a stream ("v" or "a"); -1 when it cannot.
double stream_seconds(const std::filesystem::path& file, const char* stream) {
  const std::string out = tool_out({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                    "stream=duration", "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
  return out.empty() ? -1 : std::atof(out.c_str());
}

bool decodes(const std::filesystem::path& file) {
  auto run = run_process({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  return run && run->ok() && run->err.empty();
}

struct StopTimes {
  double answer = -1;    // the stop's own share: closing the file, handing its finish over
  double finished = -1;  // from the stop until the file was whole
};

// Records 3 s as a call's screen stream does and stops it as the call's stop
// does.
StopTimes one_recording_stop(const std::filesystem::path& file, bool sound) {
  RecorderOptions options{file, 320, 200, 24, sound, sound};
  options.end_sound_streams = [](int pid) { (void)end_recordings_of_process(pid); };
  auto recorder = VideoRecorder::start(options);
  if (!recorder) return {};
  auto recording = std::make_shared<StreamRecording>(std::move(*recorder), 320, 200);
  std::vector<std::uint8_t> picture(320 * 200 * 4, 0x80);
  const auto start = Clock::now();
  for (int frame = 0; frame < 72; ++frame) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / 24 * frame));
    picture[frame] ^= 0xff;  // each picture differs
    recording->record(picture, Clock::now());
  }
  const auto stop = Clock::now();
  finish_recording_in_background(std::move(recording));
  StopTimes t;
  t.answer = std::chrono::duration<double>(Clock::now() - stop).count();
  const bool whole = wait_for_recording(file, kRecordingFinishWait);
  t.finished = std::chrono::duration<double>(Clock::now() - stop).count();
  if (!whole) t.finished = -t.finished;
  return t;
}

int recording_stop(int runs) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvel-stop-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testing::PrivatePulse pulse(
      dir, {"module-null-sink sink_name=speakers", "module-sine-source source_name=mic frequency=440"});
  if (!pulse.ok()) {
    std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  for (int run = 0; run < runs; ++run) {
    const StopTimes with_sound = one_recording_stop(dir / "sound.mp4", true);
    const StopTimes without = one_recording_stop(dir / "picture.mp4", false);
    std::printf(
        "recording stop %d, both sound inputs: stop answered in %.3f s (limit 1 s: %.3fx); file whole %.2f s after "
        "the stop, 3.00 s recorded: video %.2f s, sound %.2f s, decodes %s; picture only: answered %.3f s, whole "
        "%.2f s\n",
        run + 1, with_sound.answer, with_sound.answer / 1.0, with_sound.finished,
        stream_seconds(dir / "sound.mp4", "v"), stream_seconds(dir / "sound.mp4", "a"),
        decodes(dir / "sound.mp4") ? "yes" : "NO", without.answer, without.finished);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  korvel::double_speed_feed(60.0);
  if (int failed = korvel::recording_stop(5); failed != 0) return failed;
  return korvel::live_capture(seconds);
}
