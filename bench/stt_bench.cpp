// Speed and accuracy of korvel-stt on generated speech (espeak-ng + sox):
//   real-time factor of one process on one core, and of two at once (one per
//   call side) on two cores; time from the end of input to the exit; word
//   error rate on ten sentences.
// Usage: bench_stt_bench [path/to/korvel-stt]   (default: ../bin/korvel-stt
// beside this program's folder)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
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
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Raw 16 kHz mono speech of one sentence, or "" when the tools failed.
std::string speak(const fs::path& dir, const std::string& sentence, int index) {
  fs::path wav = dir / ("s" + std::to_string(index) + ".wav");
  fs::path raw = dir / ("s" + std::to_string(index) + ".raw");
  std::string command = "espeak-ng -v en-us -s 150 -w '" + wav.string() + "' \"" + sentence +
                        "\" && sox '" + wav.string() +
                        "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return read_file(raw);
}

std::string silence(double seconds) { return std::string(std::size_t(seconds * 16000) * 2, '\0'); }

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
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    ::execl(program.c_str(), "korvel-stt", nullptr);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= std::size_t(n);
  }
}

int finish(Child& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  return status;
}

struct Timed {
  double seconds = 0;
  std::string out;
};

// Feeds all of `audio` as fast as the program takes it and reads its lines.
Timed run_flat_out(const std::string& program, const std::string& audio, int cpu) {
  auto begin = Clock::now();
  Child child = start(program, cpu);
  std::thread writer([&] {
    write_all(child.in, audio.data(), audio.size());
    ::close(child.in);
  });
  Timed timed;
  char buffer[65536];
  for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) timed.out.append(buffer, std::size_t(n));
  writer.join();
  finish(child);
  timed.seconds = seconds_since(begin);
  return timed;
}

// Feeds `audio` at the pace of speech, in 20 ms chunks, then closes the input
// and times the wait for the exit.
double end_to_exit(const std::string& program, const std::string& audio) {
  Child child = start(program, -1);
  std::thread reader([&] {
    char buffer[4096];
    while (::read(child.out, buffer, sizeof buffer) > 0) {
    }
  });
  auto begin = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 640) {
    write_all(child.in, audio.data() + at, std::min<std::size_t>(640, audio.size() - at));
    std::this_thread::sleep_until(begin + std::chrono::microseconds((at + 640) * 1000000 / 32000));
  }
  auto closed = Clock::now();
  ::close(child.in);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  double waited = seconds_since(closed);
  reader.join();
  ::close(child.out);
  return waited;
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
  std::string program = argc > 1 ? argv[1]
                                  : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                     "bin" / "korvel-stt").string();
  fs::path dir = fs::temp_directory_path() / ("korvel-stt-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::string audio = silence(0.5);
  std::vector<std::string> spoken;
  std::string reference;
  for (std::size_t i = 0; i < kSentences.size(); ++i) {
    std::string one = speak(dir, kSentences[i], int(i));
    if (one.empty()) {
      std::fprintf(stderr, "espeak-ng and sox are needed\n");
      return 1;
    }
    spoken.push_back(one);
    audio += one + silence(1.0);
    reference += kSentences[i] + " ";
  }
  const double audio_s = double(audio.size()) / 32000;
  std::printf("audio: %zu sentences, %.1f s\n", kSentences.size(), audio_s);

  std::vector<double> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(run_flat_out(program, "", 0).seconds);
  const double start_s = median(starts);
  std::printf("start-up (model load), empty input: %.3f s\n", start_s);

  Timed one = run_flat_out(program, audio, 0);
  std::printf("one process on one core: %.2f s, RTF %.3f (%.3f without start-up)\n", one.seconds,
              one.seconds / audio_s, (one.seconds - start_s) / audio_s);

  for (auto [cpu_a, cpu_b, name] : {std::tuple{0, 1, "two cores"}, std::tuple{0, 0, "one core"}}) {
    Timed a, b;
    std::thread side_a([&, cpu_a] { a = run_flat_out(program, audio, cpu_a); });
    std::thread side_b([&, cpu_b] { b = run_flat_out(program, audio, cpu_b); });
    side_a.join();
    side_b.join();
    std::printf("two processes at once on %s: RTF %.3f and %.3f\n", name, a.seconds / audio_s,
                b.seconds / audio_s);
  }

  std::vector<double> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(end_to_exit(program, silence(0.5) + spoken[i % spoken.size()]));
  std::printf("end of input to exit, input ending mid-utterance, real-time feed: median %.3f s, max %.3f s\n",
              median(waits), *std::max_element(waits.begin(), waits.end()));

  auto ref = words_of(reference);
  auto hyp = words_of(finals_text(one.out));
  std::printf("word error rate on %zu sentences: %.1f%% (%zu edits / %zu words)\n", kSentences.size(),
              100.0 * double(edit_distance(ref, hyp)) / double(ref.size()), edit_distance(ref, hyp),
              ref.size());
  std::printf("heard: %s\n", finals_text(one.out).c_str());
  fs::remove_all(dir);
  return 0;
}
