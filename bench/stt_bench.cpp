// Speed, latency and accuracy of korvel-stt on generated sound (espeak-ng and
// sox make it at run time):
//   - real-time factor of one process pinned to one core (the caller runs one
//     per call side), on speech and on music-like sound: CPU time of the run
//     beyond its start-up, per second of audio, and wall time on the core;
//   - end of input to exit while continuous speech keeps one utterance open
//     for 10, 30, 60 and 120 s (and music for 120 s): the audio is fed, the
//     program is let catch up, then the input closes (the caller kills the
//     program 1.4 s after closing its input);
//   - word error rate of the final results on twenty sentences in each of
//     two voices;
//   - CPU and wall time of the availability check ("--check"), the first
//     one and one answered from the record of the first.
// Usage: bench_stt_bench [path/to/korvel-stt [core]]   (default: ../bin/korvel-stt
// beside this program's folder, core 0). Run it on an otherwise idle machine.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "local/onnx_runner.h"
#include "support/idle_process.h"
#include "support/words.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::testing::words_of;

const std::vector<std::string> kSentences = {
    "The weather today is sunny and warm.",
    "Please send the report to my manager tomorrow.",
    "We should schedule the meeting for next week.",
    "The customer asked about the price of the new plan.",
    "I will fix the bug in the login page this afternoon.",
    "Can you share your screen so we can look at the numbers?",
    "Our team finished the first version of the product.",
    "Let us talk about the budget for the next quarter.",
    "The server was down for two hours last night.",
    "Thank you everyone for joining the call today.",
    "I think we need more time to test the new release.",
    "Could you call me back after lunch?",
    "The sales numbers went up again this month.",
    "Please remember to update the project plan.",
    "We hired two new engineers for the data team.",
    "My flight to Chicago leaves early on Monday morning.",
    "Let me know if you have any questions about the contract.",
    "The design review is moved to Thursday at three.",
    "We need to reduce the cost of the cloud servers.",
    "Good morning everyone, let us get started.",
};
const char* const kVoices[] = {"en-us", "en-us+f3"};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// Raw 16 kHz mono speech of `text` in `voice`, or "" when the tools failed.
std::string speak(const fs::path& dir, const std::string& voice, const std::string& text) {
  fs::path wav = dir / "speech.wav", raw = dir / "speech.raw", words = dir / "words.txt";
  std::ofstream(words) << text;
  if (!shell("espeak-ng -v " + voice + " -s 150 -w '" + wav.string() + "' -f '" + words.string() + "' && sox '" +
             wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'"))
    return {};
  return read_file(raw);
}

// Chords plucked twice a second: sound that keeps the voice detector on.
std::string music(const fs::path& dir, double seconds) {
  fs::path bar = dir / "bar.raw", raw = dir / "music.raw";
  const std::string format = " -r 16000 -c 1 -b 16 -e signed-integer -t raw ";
  std::string bars;
  for (const char* chord : {"A3 C4 E4", "F3 A3 C4", "C4 E4 G4", "G3 B3 D4"}) {
    std::istringstream notes(chord);
    std::string synth = "synth 0.5";
    for (std::string note; notes >> note;) synth += " pluck " + note;
    fs::path one = dir / ("chord" + std::to_string(bars.size()) + ".raw");
    if (!shell("sox -n" + format + "'" + one.string() + "' " + synth + " vol 0.5")) return {};
    bars += read_file(one);
  }
  std::ofstream(bar, std::ios::binary) << bars;
  if (!shell("sox" + format + "'" + bar.string() + "'" + format + "'" + raw.string() + "' repeat " +
             std::to_string(int(seconds / 2) - 1)))
    return {};
  return read_file(raw);
}

std::string silence(double seconds) { return std::string(std::size_t(seconds * 16000) * 2, '\0'); }

// `audio` repeated and cut to exactly `seconds`.
std::string stretched(const std::string& audio, double seconds) {
  std::string out;
  const std::size_t size = std::size_t(seconds * 16000) * 2;
  while (out.size() < size) out += audio;
  return out.substr(0, size);
}

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// Starts korvel-stt with piped input and output, pinned to `cpu` when >= 0.
Child start(const std::string& program, int cpu) {
  int in[2], out[2];
  // Close-on-exec: a second child must not hold the first one's input open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(program.c_str(), "korvel-stt", nullptr);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

// Waits for the child's end: its CPU time (user and system) in seconds.
double reap(const Child& child) {
  int status = 0;
  rusage usage{};
  ::wait4(child.pid, &status, 0, &usage);
  auto secs = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Run {
  double wall = 0, cpu = 0;
  std::string out;
};

// Feeds all of `audio` as fast as the program takes it and reads its lines.
Run run_flat_out(const std::string& program, const std::string& audio, int cpu) {
  auto begin = Clock::now();
  Child child = start(program, cpu);
  std::thread writer([&] {
    write_all(child.in, audio);
    ::close(child.in);
  });
  Run run;
  char buffer[65536];
  for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) run.out.append(buffer, std::size_t(n));
  writer.join();
  run.cpu = reap(child);
  run.wall = seconds_since(begin);
  ::close(child.out);
  return run;
}

// One `--check` on `cpu` with its record kept under `cache_home`.
Run run_check(const std::string& program, const fs::path& cache_home, int cpu) {
  const auto begin = Clock::now();
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(program.c_str(), "korvel-stt", "--check", nullptr);
    _exit(127);
  }
  Run run;
  run.cpu = reap(child);
  run.wall = seconds_since(begin);
  return run;
}

struct Ending {
  double wall = 0;  // from the close of the input to the exit
  double cpu = 0;   // CPU time the program used meanwhile (to 10 ms)
};

// Feeds `audio`, waits until the program has decoded all of it, closes the
// input and times the wait for the exit.
Ending end_to_exit(const std::string& program, const std::string& audio) {
  Child child = start(program, -1);
  std::thread reader([&] {
    char buffer[4096];
    while (::read(child.out, buffer, sizeof buffer) > 0) {
    }
  });
  write_all(child.in, audio);
  korvel::testing::wait_until_idle(child.pid);
  const double cpu_before = double(korvel::testing::cpu_ticks(child.pid).value_or(0)) / double(::sysconf(_SC_CLK_TCK));
  auto closed = Clock::now();
  ::close(child.in);
  Ending ending;
  ending.cpu = reap(child) - cpu_before;
  ending.wall = seconds_since(closed);
  reader.join();
  ::close(child.out);
  return ending;
}

std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string finals_text(const std::string& out) {
  std::string text;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("final", false)) text += j.value("text", "") + " ";
  }
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program =
      argc > 1 ? argv[1]
               : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "korvel-stt").string();
  const int core = argc > 2 ? std::atoi(argv[2]) : 0;
  fs::path dir = fs::temp_directory_path() / ("korvel-stt-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // Sentences with a second of silence around each, per voice; and the same
  // text without punctuation, which espeak-ng speaks without a pause.
  std::string reference, flowing;
  for (const std::string& s : kSentences) reference += s + " ";
  for (const std::string& w : words_of(reference)) flowing += w + " ";
  std::vector<std::string> sentences_audio;
  for (const char* voice : kVoices) {
    std::string audio = silence(1.0);
    for (const std::string& s : kSentences) audio += speak(dir, voice, s) + silence(1.0);
    sentences_audio.push_back(audio);
  }
  const std::string talk = speak(dir, kVoices[0], flowing);
  const std::string tune = music(dir, 60);
  if (talk.empty() || tune.empty() || sentences_audio[0].size() < 32000 * 30) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  std::printf("program: %s\n", program.c_str());

  // The availability check: the caller waits 4 s for its answer, and a busy
  // machine gives the program a share of a core.
  const fs::path records = dir / "cache";
  const Run first = run_check(program, records, core);
  const Run remembered = run_check(program, records, core);
  std::printf(
      "availability check on core %d: first (starts a decoder) CPU %.3f s, wall %.3f s; remembered CPU %.3f s, "
      "wall %.3f s; the caller waits 4 s: a first check fits %.1f times, a remembered one %.0f times\n",
      core, first.cpu, first.wall, remembered.cpu, remembered.wall, 4.0 / std::max(first.cpu, 0.001),
      4.0 / std::max(remembered.cpu, 0.001));

  std::vector<double> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(run_flat_out(program, "", core).cpu);
  const double start_cpu = median(starts);
  std::printf("start-up (model load), CPU: %.3f s\n", start_cpu);

  std::printf("real-time factor, one process on core %d (CPU beyond start-up / audio; wall / audio):\n", core);
  const std::pair<const char*, std::string> sounds[] = {
      {"speech, sentences", sentences_audio[0]},
      {"speech, continuous", stretched(talk, 60)},
      {"music", tune},
  };
  std::vector<std::string> sentence_lines;  // of the first voice, for its word error rate
  for (const auto& [name, audio] : sounds) {
    const double seconds = double(audio.size()) / 32000;
    Run run = run_flat_out(program, audio, core);
    if (sentence_lines.empty()) sentence_lines.push_back(run.out);
    std::printf("  %-20s %5.1f s audio: RTF %.3f (wall %.3f)\n", name, seconds, (run.cpu - start_cpu) / seconds,
                run.wall / seconds);
  }

  std::printf("end of input to exit, one utterance open (wall; CPU used meanwhile):\n");
  const std::pair<const char*, std::string> open[] = {
      {"speech  10 s", stretched(talk, 10)},  {"speech  30 s", stretched(talk, 30)},
      {"speech  60 s", stretched(talk, 60)},  {"speech 120 s", stretched(talk, 120)},
      {"music  120 s", stretched(tune, 120)},
  };
  for (const auto& [name, audio] : open) {
    Ending ending = end_to_exit(program, silence(0.5) + audio);
    std::printf("  %s open: %.3f s (CPU %.2f s)\n", name, ending.wall, ending.cpu);
  }

  std::printf("word error rate of the final results, %zu sentences:\n", kSentences.size());
  const auto ref = words_of(reference);
  for (std::size_t v = 0; v < sentences_audio.size(); ++v) {
    if (v == sentence_lines.size()) sentence_lines.push_back(run_flat_out(program, sentences_audio[v], core).out);
    const auto hyp = words_of(finals_text(sentence_lines[v]));
    const std::size_t edits = edit_distance(ref, hyp);
    std::printf("  voice %-9s %.1f%% (%zu edits / %zu words)\n", kVoices[v], 100.0 * double(edits) / double(ref.size()),
                edits, ref.size());
  }
  fs::remove_all(dir);
  return 0;
}
