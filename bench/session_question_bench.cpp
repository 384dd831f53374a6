// Long questions to `sessions`: how long `search_sessions` takes for a
// question of sentences of 1 KB, 40 KB and 976 KB (as an agent pasting a log
// or a stack trace sends), a 976 KB log whose words are mostly ids the index
// never saw, the 200 commonest words, a 976 KB question of one word asked
// over and over, and an ordinary question of five words, over an index of
// about 300,000 talk rows.
//
// Each figure stands beside a peer measured in the same run on the same
// index: the word choice the search had before it counted a long question's
// words with a cap (every different word of the question counted in the
// vocabulary table, which reads the word's whole list of rows, then the 64
// rarest kept), followed by the search of the words it chose. The line says
// whether both searched the same words (the same hits, in the same order).
//
// Usage: bench_session_question_bench [rows] [runs] [layout]
//   rows    about how many talk rows (default 300,000)
//   runs    each figure the median of this many (default 3)
//   layout  "merged": the index as a first build leaves it, one segment
//           (default); "segments": as FTS5's own merging leaves it, many
//           segments, which every word's lookup visits.
// Not part of CTest.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/query_words.h"
#include "history/session_search.h"
#include "history/talk_index.h"
#include "local/onnx_runner.h"
#include "talk_words.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::bench::sentence;
using korvel::bench::Words;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds of processor time this thread has used: the figure that other
// work on a loaded machine disturbs least.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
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
      line["message"] = {{"role", "user"}, {"content", sentence(words, rng, length(rng)) + "."}};
    } else {
      line["message"] = {{"role", "assistant"},
                         {"content", korvel::Json::array(
                                         {{{"type", "text"}, {"text", sentence(words, rng, 3 * length(rng)) + "."}}})}};
    }
    out << korvel::dump_json(line) << "\n";
  }
}

// ---- the peer: every different word counted in the vocabulary ----

int take_token(void* context, int, const char* token, int size, int, int) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<size_t>(size));
  return SQLITE_OK;
}

// A word as the index's tokenizer folds it, with a tokenizer of its own.
std::string fold(sqlite3* db, const std::string& word) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return word;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);  // on failure `api` stays null
  sqlite3_finalize(stmt);
  void* user = nullptr;
  fts5_tokenizer tokenizer;
  if (api == nullptr || api->xFindTokenizer(api, "unicode61", &user, &tokenizer) != SQLITE_OK) return word;
  Fts5Tokenizer* instance = nullptr;
  if (tokenizer.xCreate(user, nullptr, 0, &instance) != SQLITE_OK) return word;
  std::vector<std::string> tokens;
  (void)tokenizer.xTokenize(instance, &tokens, FTS5_TOKENIZE_QUERY, word.data(), static_cast<int>(word.size()),
                            take_token);
  tokenizer.xDelete(instance);
  return tokens.size() == 1 ? tokens.front() : word;
}

// The words the peer searches: each different word's rows counted in the
// vocabulary; only the rare ones when there is one (in at most one row in
// twenty); of more than 64 different ones the 64 rarest (the first met among
// equals); repeats and order kept. As a question of their own.
std::string peer_words(korvel::TalkIndex& index, const std::string& question) {
  auto db = index.lock();
  if (!db) return {};
  sqlite3* raw = (*db)->raw();
  auto size = (*db)->prepare("SELECT coalesce(max(id), 0) FROM rows");
  const std::int64_t rows = size && *size->step() ? size->int64(0) : 0;
  auto vocab = (*db)->prepare("SELECT doc FROM talk_vocab WHERE term = ?1");
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> looked_up;
  std::vector<std::pair<std::string, std::string>> kept;  // (typed, folded)
  for (const auto& word : korvel::query_words(question)) {
    auto [it, fresh] = looked_up.try_emplace(word);
    if (fresh) {
      it->second.first = fold(raw, word);
      (void)vocab->reset();
      vocab->bind(1, it->second.first);
      auto row = vocab->step();
      it->second.second = row && *row ? vocab->int64(0) : 0;
    }
    if (it->second.second > 0) kept.emplace_back(word, it->second.first);
  }
  auto docs = [&](const std::string& typed) { return looked_up.at(typed).second; };
  if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return docs(k.first) * 20 <= rows; })) {
    std::erase_if(kept, [&](const auto& k) { return docs(k.first) * 20 > rows; });
  }
  std::vector<std::pair<std::int64_t, std::string>> distinct;
  std::unordered_map<std::string, bool> chosen;
  for (const auto& [typed, folded] : kept) {
    if (chosen.try_emplace(folded, false).second) distinct.emplace_back(docs(typed), folded);
  }
  if (distinct.size() > 64) {
    std::stable_sort(distinct.begin(), distinct.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < 64; ++i) chosen[distinct[i].second] = true;
    std::erase_if(kept, [&](const auto& k) { return !chosen[k.second]; });
  }
  std::string out;
  for (const auto& [typed, folded] : kept) out += typed + " ";
  return out;
}

// ---- timing ----

std::vector<std::string> hit_ids(const std::vector<korvel::TalkHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.id);
  return out;
}

struct Figure {
  double ms = 0;                 // the median
  double cpu_ms = 0;             // the median of the processor time
  std::vector<std::string> ids;  // the hits of the last run
};

template <class Search>
Figure median_of(int runs, Search&& search) {
  std::vector<double> times, cpu;
  Figure figure;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    figure.ids = search();
    times.push_back(ms_since(start));
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  figure.ms = times[times.size() / 2];
  figure.cpu_ms = cpu[cpu.size() / 2];
  return figure;
}

void compare(korvel::TalkIndex& index, const char* label, const std::string& question, int runs) {
  const Figure now =
      median_of(runs, [&] { return hit_ids(korvel::search_sessions(index, question, std::nullopt, std::nullopt)); });
  double choice_ms = 0;
  const Figure peer = median_of(runs, [&] {
    const auto start = Clock::now();
    const std::string words = peer_words(index, question);
    choice_ms = ms_since(start);
    return hit_ids(korvel::search_sessions(index, words, std::nullopt, std::nullopt));
  });
  std::printf(
      "  %-34s %8.1f ms (cpu %8.1f)  peer %8.1f ms (cpu %8.1f; its word choice %8.1f ms)  peer/now %5.1fx "
      "(cpu %5.1fx)  %zu hits, %s\n",
      label, now.ms, now.cpu_ms, peer.ms, peer.cpu_ms, choice_ms, peer.ms / now.ms, peer.cpu_ms / now.cpu_ms,
      now.ids.size(), now.ids == peer.ids ? "the same" : "NOT the same");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const long rows = argc > 1 ? std::atol(argv[1]) : 300'000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool segments = argc > 3 && std::string(argv[3]) == "segments";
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
  const auto tally = korvel::refresh_talk_index(
      *index, {.fts_writes = segments ? korvel::TalkFtsWrites::kFts5Defaults : korvel::TalkFtsWrites::kBatched});
  std::printf("talk index: %llu rows in %d files (%s), built in %.1f s; each figure the median of %d runs\n",
              static_cast<unsigned long long>(tally.rows_written), files,
              segments ? "FTS5's own merging" : "one merged segment", ms_since(start) / 1000, runs);

  auto question = [&](size_t bytes, auto&& next) {
    std::string out;
    while (out.size() < bytes) out += next() + " ";
    out.resize(bytes);
    return out;
  };
  auto sentences = [&] { return sentence(words, rng, 12) + "."; };
  const std::string five = sentence(words, rng, 5) + ".";
  std::string repeated;
  while (repeated.size() < 999'424) repeated += words.at(500) + " ";
  compare(*index, "five words (the ordinary question)", five, runs);
  compare(*index, "one word over and over, 976 KB", repeated, runs);
  compare(*index, "sentences, 1 KB", question(1024, sentences), runs);
  compare(*index, "sentences, 40 KB", question(40 * 1024, sentences), runs);
  compare(*index, "sentences, 976 KB", question(976 * 1024, sentences), runs);
  // A log: each line a few words with ids the index never saw.
  int line = 0;
  compare(*index, "a log of new ids, 976 KB",
          question(976 * 1024,
                   [&] {
                     ++line;
                     return "at frame" + std::to_string(line) + " id" + std::to_string(line * 7919 % 1000003) + "x " +
                            sentence(words, rng, 3);
                   }),
          runs);
  std::string commonest;
  for (size_t rank = 0; rank < 200; ++rank) commonest += words.at(rank) + " ";
  compare(*index, "the 200 commonest words", commonest, runs);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
