// Long questions to `sessions`: how long `search_sessions` takes for a
// question of sentences of 1 KB, 40 KB and 976 KB (as an agent pasting a log
// or a stack trace sends) over an index of about 300,000 talk rows, beside an
// ordinary question of five words and a 976 KB question of one word asked
// over and over, measured in the same run. Each long question's time is
// printed as a ratio against the five-word question's.
//
// Usage: bench_session_question_bench [rows] [runs]   (default 300,000 rows,
// each figure the median of 3 runs). Not part of CTest.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "history/session_search.h"
#include "history/talk_index.h"
#include "local/onnx_runner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Words with a Zipf-like spread: a few very common, a long tail of rare ones.
class Words {
 public:
  Words() {
    std::ifstream dict("/usr/share/dict/words");
    std::string w;
    while (std::getline(dict, w) && list_.size() < 30000) {
      if (w.size() >= 3 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        list_.push_back(w);
      }
    }
    if (list_.empty()) {  // no dictionary installed: made-up words of the same spread
      for (int i = 0; i < 30000; ++i) list_.push_back("w" + std::to_string(i * 7919 % 100003) + "x");
    }
    std::shuffle(list_.begin(), list_.end(), std::mt19937(7));
  }
  const std::string& pick(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, std::log(static_cast<double>(list_.size())));
    const size_t rank = static_cast<size_t>(std::exp(u(rng))) - 1;
    return list_[std::min(rank, list_.size() - 1)];
  }
  const std::string& at(size_t rank) const { return list_[rank]; }

 private:
  std::vector<std::string> list_;
};

std::string sentence(Words& words, std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += words.pick(rng);
  }
  return out + ".";
}

std::string iso(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-12-%02dT%02d:%02d:%02d.000Z", 1 + second / 86400 % 10, second / 3600 % 24,
                second / 60 % 60, second % 60);
  return buf;
}

// A Claude Code session of `messages` user and assistant lines.
void write_session(const fs::path& file, const std::string& cwd, int messages, Words& words, std::mt19937& rng) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::uniform_int_distribution<int> length(8, 40);
  for (int i = 0; i < messages; ++i) {
    const bool user = i % 2 == 0;
    korvel::Json line = {{"cwd", cwd},
                         {"sessionId", file.stem().string()},
                         {"uuid", "u" + std::to_string(i)},
                         {"timestamp", iso(i)},
                         {"type", user ? "user" : "assistant"}};
    if (user) {
      line["message"] = {{"role", "user"}, {"content", sentence(words, rng, length(rng))}};
    } else {
      line["message"] = {
          {"role", "assistant"},
          {"content", korvel::Json::array({{{"type", "text"}, {"text", sentence(words, rng, 3 * length(rng))}}})}};
    }
    out << korvel::dump_json(line) << "\n";
  }
}

struct Figure {
  double ms = 0;
  size_t hits = 0;
};

Figure timed(korvel::TalkIndex& index, const std::string& question, int runs) {
  std::vector<double> times;
  size_t hits = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    hits = korvel::search_sessions(index, question, std::nullopt, std::nullopt).size();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], hits};
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const long rows = argc > 1 ? std::atol(argv[1]) : 300'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path root = fs::temp_directory_path() / ("korvel-session-question-" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  fs::create_directories(home / "work" / "proj");
  fs::create_directories(root / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KORVEL_DATA", (root / "data").c_str(), 1);
  Words words;
  std::mt19937 rng(42);

  constexpr int kPerFile = 5000;
  const int files = static_cast<int>(std::max<long>(1, rows / kPerFile));
  for (int f = 0; f < files; ++f) {
    write_session(home / ".claude" / "projects" / "p" / ("s" + std::to_string(f) + ".jsonl"),
                  (home / "work" / "proj").string(), kPerFile, words, rng);
  }
  auto index = korvel::TalkIndex::open(root / "data" / "talk.sqlite");
  auto start = Clock::now();
  const auto tally = korvel::refresh_talk_index(*index);
  std::printf("talk index: %llu rows in %d files, built in %.1f s; each figure the median of %d runs\n",
              static_cast<unsigned long long>(tally.rows_written), files, ms_since(start) / 1000, runs);

  auto question = [&](size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += sentence(words, rng, 12) + " ";
    out.resize(bytes);
    return out;
  };
  std::string repeated;
  while (repeated.size() < 999'424) repeated += words.at(500) + " ";
  const Figure ordinary = timed(*index, sentence(words, rng, 5), runs);
  std::printf("  %-36s %10.1f ms  (%zu hits)\n", "five words (the ordinary question)", ordinary.ms, ordinary.hits);
  const Figure one_word = timed(*index, repeated, runs);
  std::printf("  %-36s %10.1f ms  (%zu hits)  = %.1fx the ordinary question\n", "one word over and over, 976 KB",
              one_word.ms, one_word.hits, one_word.ms / ordinary.ms);
  for (const auto& [label, bytes] : {std::pair{"sentences, 1 KB", 1024}, std::pair{"sentences, 40 KB", 40 * 1024},
                                     std::pair{"sentences, 976 KB", 976 * 1024}}) {
    const Figure long_one = timed(*index, question(static_cast<size_t>(bytes)), runs);
    std::printf("  %-36s %10.1f ms  (%zu hits)  = %.1fx the ordinary question\n", label, long_one.ms, long_one.hits,
                long_one.ms / ordinary.ms);
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
