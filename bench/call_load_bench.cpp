// Calls under load: calls captured from a private PulseAudio daemon (the
// microphone a source of the daemon's, espeak-ng talk played into its null
// sink as the other side) and transcribed on this computer by korvel-stt,
// while busy loops (one process each, at the default priority) keep the
// cores busy. As in the application, the capture queue feeds the call's
// transcription, whose final segments a relay hands to the message handler
// (stored and classified; a hash stands in for the embedding model).
//
// Per call: the sides handed to the service ("fell behind" or "stopped" in
// the launch log), and the largest burst of the microphone's audio: the most
// 20 ms chunks that arrived within 20 ms of each other. A side's program may
// hold 100 chunks (2 s) in its queue, so a burst near that size overflows
// the queue unless the writer runs in the middle of it. Also printed: the
// microphone's source (its block size is the daemon's: module-sine-source
// hands out about 2 s at a time, module-null-source 10 ms).
//
// Usage: bench_call_load_bench [calls=10] [seconds=30] [busy loops=8]
//        [microphone=sine|null] [path/to/korvel-stt]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/threads.h"
#include "calls/message_handler.h"
#include "calls/outbox.h"
#include "calls/transcription.h"
#include "capture/desktop_part/microphone.h"
#include "capture/desktop_part/system_audio.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "service_relay.h"
#include "support/private_pulse.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Busy loops, each a process of its own, ended with the object.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Raw 16 kHz s16le mono talk: the sentence said in `voice`, then a second of
// silence, over and over for `seconds`.
fs::path make_talk(const fs::path& dir, double seconds) {
  const fs::path wav = dir / "talk.wav", once = dir / "once.raw", talk = dir / "talk.raw";
  auto spoken = korvel::run_process({"espeak-ng", "-v", "en-us+f3", "-w", wav.string(),
                                     "We should schedule the meeting for next week. Please send the report "
                                     "to my manager tomorrow. Our release is planned for the end of the month."});
  auto converted = korvel::run_process({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-t",
                                        "raw", once.string(), "pad", "0", "1.0"});
  if (!spoken || !spoken->ok() || !converted || !converted->ok()) {
    std::fprintf(stderr, "espeak-ng or sox failed\n");
    std::exit(1);
  }
  std::ifstream in(once, std::ios::binary);
  const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string all;
  while (all.size() < static_cast<std::size_t>(seconds * 32000)) all += one;
  std::ofstream(talk, std::ios::binary) << all;
  return talk;
}

std::size_t log_count(const fs::path& log, const std::string& what) {
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CallOutcome {
  std::size_t handed_over = 0;
  std::size_t largest_burst = 0;  // microphone chunks
  std::uint64_t finals = 0;
};

// One call of `seconds`: capture, transcription and the relay, as the
// application runs them, then the stop.
CallOutcome run_call(int number, const fs::path& stt, const fs::path& talk, const korvel::testing::PrivatePulse& pulse,
                     double seconds, const fs::path& data) {
  using namespace korvel;
  std::ofstream(data / "launch.log", std::ios::trunc).close();
  const std::string session = "load-" + std::to_string(number);
  const StoreAccess store_access(StoreMode::kReadWrite, model_slot());
  {
    auto s = store_access.get();
    if (!s) {
      std::fprintf(stderr, "store: %s\n", s.error().message.c_str());
      std::exit(1);
    }
    auto timeline = (*s)->timeline.lock();
    (void)(*timeline)->execute("INSERT INTO sessions (id, started_at, keep) VALUES (?1, 'now', 1)", session);
  }
  auto [session_tx, session_rx] = make_session_outbox();
  auto [media_tx, media_rx] = make_media_outbox();
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  // Capture into a queue of our own, which a forwarder hands on to the
  // transcription's queue, noting when each microphone chunk came.
  auto [capture_tx, capture_rx] = make_channel<CaptureItem>();
  auto [forward_tx, forward_rx] = make_channel<CaptureItem>();
  auto stats = std::make_shared<CaptureStats>();
  auto them = start_system_audio(capture_tx, stats);
  auto me = start_microphone_and_wait(capture_tx, stats);
  capture_tx.reset();
  if (!them || !me) {
    std::fprintf(stderr, "capture did not start\n");
    std::exit(1);
  }
  CallOutcome out;
  std::thread forwarder([&out, rx = std::move(capture_rx), tx = std::move(forward_tx)]() mutable {
    std::size_t burst = 0;
    Clock::time_point last{};
    while (auto item = rx.recv()) {
      if (const auto* chunk = std::get_if<AudioChunk>(&*item); chunk && chunk->side == Speaker::kMe) {
        const auto now = Clock::now();
        burst = now - last <= 20ms ? burst + 1 : 1;
        last = now;
        out.largest_burst = std::max(out.largest_burst, burst);
      }
      tx.send(std::move(*item));
    }
  });

  TranscriptionInputs in;
  in.session_id = session;
  in.capture = std::move(forward_rx);
  in.media = [media = media_tx](std::string text) { return media.try_send(std::move(text)); };
  in.session = [tx = session_tx](std::string text) { return tx.try_send(std::move(text)) != SendResult::kClosed; };
  in.connected = connected;
  in.stop = stop;
  in.find_program = [stt] { return std::optional(stt); };
  in.call_language = [] { return std::string("english"); };
  media_tx.reset();
  session_tx.reset();
  auto inputs = std::make_shared<TranscriptionInputs>(std::move(in));
  std::atomic<bool> transcribed{false};
  spawn_detached("transcription", [inputs, &transcribed] {
    transcribe_call(std::move(*inputs));
    transcribed = true;
  });
  std::thread relay([&, rx = std::move(session_rx), mrx = std::move(media_rx)]() mutable {
    CallContext context(session, store_access);
    bench::relay_finals(std::move(rx), std::move(mrx), context, [&](const Json&) { ++out.finals; });
  });

  auto player = pulse.start_tool({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                  "--device=speakers", talk.string()});
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (player) player->kill();
  // The stop, as the call's: the microphone and the system audio end, which
  // closes the capture queue; the transcription then stops its programs.
  me->send(std::monostate{});
  me.reset();
  them->reset();
  forwarder.join();
  while (!transcribed) std::this_thread::sleep_for(10ms);
  relay.join();
  out.handed_over =
      log_count(data / "launch.log", "helper fell behind") + log_count(data / "launch.log", "helper stopped");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  const int loops = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string microphone = argc > 4 ? argv[4] : "sine";
  const fs::path stt =
      argc > 5 ? fs::path(argv[5]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "korvel-stt";
  const fs::path dir = fs::temp_directory_path() / ("korvel-call-load-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  ::setenv("KORVEL_DATA", (dir / "data").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  korvel::set_embedder_for_tests([](const std::vector<std::string>& texts) {
    std::vector<korvel::Vector> out;
    for (const auto& t : texts) out.push_back(korvel::hash_embedding(t));
    return korvel::Result<std::vector<korvel::Vector>>(std::move(out));
  });
  const fs::path talk = make_talk(dir, seconds + 5);
  const std::string mic_module =
      microphone == "null" ? "module-null-source source_name=mic" : "module-sine-source source_name=mic frequency=440";
  korvel::testing::PrivatePulse pulse(dir / "pulse", {"module-null-sink sink_name=speakers", mic_module});
  if (!pulse.ok()) {
    std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
    return 1;
  }
  std::printf("%d calls of %.0f s, %d busy loops on %ld cores, microphone %s\n", calls, seconds, loops,
              ::sysconf(_SC_NPROCESSORS_ONLN), mic_module.c_str());
  std::fflush(stdout);
  std::size_t handed = 0, calls_handing = 0;
  {
    BusyLoops busy(loops);
    for (int i = 0; i < calls; ++i) {
      const CallOutcome o = run_call(i, stt, talk, pulse, seconds, dir / "data");
      handed += o.handed_over;
      calls_handing += o.handed_over > 0 ? 1 : 0;
      std::printf("call %d: sides handed to the service %zu, largest microphone burst %zu chunks, finals stored %llu\n",
                  i + 1, o.handed_over, o.largest_burst, static_cast<unsigned long long>(o.finals));
      std::fflush(stdout);
    }
  }
  std::printf("hand-overs: %zu sides in %zu of %d calls under %d busy loops\n", handed, calls_handing, calls, loops);
  std::error_code ignored;  // a leftover temp folder is harmless
  fs::remove_all(dir, ignored);
  return 0;
}
