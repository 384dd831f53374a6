// A whole call's transcription on this computer: two sides of espeak-ng talk
// (10 minutes each by default) fed as 20 ms chunks into the transcription
// thread at real time and at twice real time, each side transcribed by its
// own korvel-stt. In place of the websocket and the service, a relay drains
// the session outbox and hands every final segment to the message handler,
// as the service does when it echoes a segment, so each one is stored.
//
// Reported per speed: chunks lost (a side that fell behind or stopped, and
// audio refused by a full media outbox), media outbox drops, the time from a
// final segment leaving the speech program's reader to its row in the store
// (p50, p95, max), and the CPU time each side's korvel-stt used per second of
// audio.
//
// The first 10 s of each side are fed at real time at every speed (see the
// feeding loop).
//
// Usage: bench_call_bench [seconds=600] [speeds=1,2] [path/to/korvel-stt]
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/launch_log.h"
#include "base/process.h"
#include "base/threads.h"
#include "calls/message_handler.h"
#include "calls/outbox.h"
#include "calls/transcription.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "service_relay.h"
#include "support/idle_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> kSentences = {
    "The weather today is sunny and warm.",
    "Please send the report to my manager tomorrow.",
    "We should schedule the meeting for next week.",
    "Can you check whether the build passed on the main branch?",
    "I will write the summary and share it with the team on Friday.",
    "The customer asked about the price of the new plan.",
    "Our release is planned for the end of the month.",
    "Let us look at the numbers from the last quarter.",
};

// Raw 16 kHz s16le mono talk of `seconds`: the sentences in `voice`, each
// followed by a second of silence, over and over.
std::string make_talk(const fs::path& dir, const std::string& voice, double seconds) {
  std::string once;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    const fs::path wav = dir / (voice + std::to_string(i) + ".wav");
    const fs::path raw = dir / (voice + std::to_string(i) + ".raw");
    auto spoken = korvel::run_process({"espeak-ng", "-v", voice, "-w", wav.string(), kSentences[i]});
    auto converted = korvel::run_process({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                                          "-t", "raw", raw.string(), "pad", "0", "1.0"});
    if (!spoken || !spoken->ok() || !converted || !converted->ok()) {
      std::fprintf(stderr, "espeak-ng or sox failed\n");
      std::exit(1);
    }
    std::ifstream in(raw, std::ios::binary);
    once.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t want = static_cast<std::size_t>(seconds * 32000) / 640 * 640;
  std::string talk;
  while (talk.size() < want) talk += once;
  talk.resize(want);
  return talk;
}

// Process ids of our korvel-stt children.
std::vector<pid_t> stt_children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "korvel-stt") continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());  // the me side starts first
  return out;
}

struct Timings {
  std::mutex mu;
  std::map<std::string, Clock::time_point> put;  // segment id -> when the reader queued it
  std::vector<double> to_row_ms;
};

struct Outcome {
  std::uint64_t lost_chunks = 0, media_drops = 0, audio_to_service = 0, finals = 0, handed_over = 0;
  std::vector<double> to_row_ms;
  double cpu_me = 0, cpu_them = 0;  // CPU seconds per second of audio
};

std::size_t log_count(const fs::path& log, const std::string& what) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Outcome run_call(const fs::path& stt, const std::string& me, const std::string& them, double speed,
                 const fs::path& data) {
  using namespace korvel;
  std::ofstream(data / "launch.log", std::ios::trunc).close();  // each run counts its own lines
  const std::string session = "bench-" + std::to_string(static_cast<int>(speed * 10));
  const StoreAccess store_access(StoreMode::kReadWrite, model_slot());  // over KORVEL_DATA, as the application opens it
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
  auto timings = std::make_shared<Timings>();
  std::atomic<std::uint64_t> media_drops{0}, audio{0};

  auto [capture_tx, capture_rx] = make_channel<CaptureItem>();
  TranscriptionInputs in;
  in.session_id = session;
  in.capture = std::move(capture_rx);
  in.media = [media = media_tx, &media_drops, &audio](std::string text) {
    const SendResult r = media.try_send(std::move(text));
    if (r == SendResult::kFull) ++media_drops;
    if (r == SendResult::kSent) ++audio;
    return r;
  };
  in.session = [tx = session_tx, timings](std::string text) {
    auto j = parse_json(text);
    if (j && (*j)["segment"]["isFinal"] == true) {
      std::lock_guard l(timings->mu);
      timings->put[(*j)["segment"]["id"].get<std::string>()] = Clock::now();
    }
    return tx.try_send(std::move(text)) != SendResult::kClosed;
  };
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

  // The relay: the service's echo of every final segment, handled as the
  // link hands it on; the media outbox is drained as the link sends it.
  std::atomic<bool> relay_done{false};
  std::uint64_t finals = 0;
  std::thread relay([&, rx = std::move(session_rx), mrx = std::move(media_rx)]() mutable {
    CallContext context(session, store_access);
    bench::relay_finals(std::move(rx), std::move(mrx), context, [&](const Json& segment) {
      const auto stored = Clock::now();
      std::lock_guard l(timings->mu);
      auto it = timings->put.find(segment.at("id").get<std::string>());
      if (it != timings->put.end()) {
        timings->to_row_ms.push_back(std::chrono::duration<double, std::milli>(stored - it->second).count());
      }
      ++finals;
    });
    relay_done = true;
  });

  // Feed both sides, 20 ms of each per tick (10 ms at 2x). The first 10 s
  // go at real time whatever the speed: the call's first chunks wait for the
  // availability probe and the programs' start, and a faster start would
  // only measure that backlog against the 2 s chunk queue.
  const std::size_t chunks = me.size() / 640;
  constexpr std::size_t kWarmUpChunks = 500;
  const auto real_tick = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20));
  const auto fast_tick =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(20.0 / speed));
  std::map<pid_t, long long> cpu;
  auto next = Clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    for (int side = 0; side < 2; ++side) {
      const std::string& talk = side == 0 ? me : them;
      AudioChunk chunk{side == 0 ? Speaker::kMe : Speaker::kThem, static_cast<std::uint32_t>(i),
                       std::vector<std::int16_t>(kChunkSamples)};
      std::memcpy(chunk.samples.data(), talk.data() + i * 640, 640);
      capture_tx.send(std::move(chunk));
    }
    if (i % 250 == 0) {
      for (pid_t pid : stt_children())
        if (auto t = testing::cpu_ticks(pid)) cpu[pid] = *t;
    }
    next += i < kWarmUpChunks ? real_tick : fast_tick;
    std::this_thread::sleep_until(next);
  }
  // Let both programs catch up before the call ends, then read their CPU.
  for (pid_t pid : stt_children()) testing::wait_until_idle(pid, 1000ms, 600s);
  for (pid_t pid : stt_children())
    if (auto t = testing::cpu_ticks(pid)) cpu[pid] = *t;
  capture_tx.reset();
  while (!transcribed || !relay_done) std::this_thread::sleep_for(10ms);
  relay.join();

  Outcome out;
  const fs::path log = data / "launch.log";
  // A side handed to the service loses nothing: the chunk that did not fit
  // is its first one for the service. Lost are the media refused by a full
  // outbox (the link is up throughout, so none is dropped for a down link).
  out.lost_chunks = media_drops;
  out.handed_over = log_count(log, "helper fell behind") + log_count(log, "helper stopped");
  out.media_drops = media_drops;
  out.audio_to_service = audio;
  out.finals = finals;
  out.to_row_ms = timings->to_row_ms;
  const double seconds = static_cast<double>(chunks) / 50.0;
  const double tick_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<long long> ticks;
  for (auto& [pid, t] : cpu) ticks.push_back(t);
  if (ticks.size() >= 1) out.cpu_me = static_cast<double>(ticks[0]) / tick_s / seconds;
  if (ticks.size() >= 2) out.cpu_them = static_cast<double>(ticks[1]) / tick_s / seconds;
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  std::vector<double> speeds = {1, 2};
  if (argc > 2) {
    speeds.clear();
    std::stringstream list(argv[2]);
    for (std::string s; std::getline(list, s, ',');) speeds.push_back(std::atof(s.c_str()));
  }
  const fs::path stt =
      argc > 3 ? fs::path(argv[3]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "korvel-stt";
  const fs::path dir = fs::temp_directory_path() / ("korvel-call-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  ::setenv("KORVEL_DATA", (dir / "data").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  // Stored segments are classified; the real model is not what is measured
  // here (and cannot be fetched on every machine): a hash stands in for it.
  korvel::set_embedder_for_tests([](const std::vector<std::string>& texts) {
    std::vector<korvel::Vector> out;
    for (const auto& t : texts) out.push_back(korvel::hash_embedding(t));
    return korvel::Result<std::vector<korvel::Vector>>(std::move(out));
  });
  std::printf("making %.0f s of talk per side...\n", seconds);
  const std::string me = make_talk(dir, "en-us", seconds);
  const std::string them = make_talk(dir, "en-us+f3", seconds);
  for (double speed : speeds) {
    const auto began = Clock::now();
    const Outcome o = run_call(stt, me, them, speed, dir / "data");
    std::printf(
        "speed %.0fx, %.0f s per side (%.0f s wall): chunks lost %llu, media outbox drops %llu, sides handed to "
        "the service %llu, audio sent to the service %llu; final segments stored %llu; final line to row p50 %.2f ms, "
        "p95 %.2f ms, max %.2f ms; "
        "korvel-stt CPU per audio second: me %.3f, them %.3f\n",
        speed, seconds, std::chrono::duration<double>(Clock::now() - began).count(),
        static_cast<unsigned long long>(o.lost_chunks), static_cast<unsigned long long>(o.media_drops),
        static_cast<unsigned long long>(o.handed_over), static_cast<unsigned long long>(o.audio_to_service),
        static_cast<unsigned long long>(o.finals), percentile(o.to_row_ms, 0.5), percentile(o.to_row_ms, 0.95),
        o.to_row_ms.empty() ? 0.0 : *std::max_element(o.to_row_ms.begin(), o.to_row_ms.end()), o.cpu_me, o.cpu_them);
    std::fflush(stdout);
  }
  std::error_code ignored;  // a leftover temp folder is harmless
  fs::remove_all(dir, ignored);
  return 0;
}
