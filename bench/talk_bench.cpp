// Transcript-index benchmark: generates a home folder of Claude Code
// transcripts and Codex rollouts, then measures
//   - the index build (`refresh_talk_index` into an empty talk.sqlite): MB/s
//     of JSONL, beside two peers measured in the same run: a plain FTS5 table
//     (text stored) filled in one transaction with the same message pieces,
//     the texts taken from the files beforehand and only the inserts and
//     the commit timed, once with FTS5's own settings and once with the
//     build's (kTalkBulkWrites, then its merge, timed): the first says what
//     the index costs against FTS5 as it comes, the second what its design
//     (rows, batches, readers) costs against the same FTS5 work; the goal is
//     at least 50 MB/s,
//   - an incremental refresh with nothing changed,
//   - one 100 MB session file into an empty index: time and peak resident
//     memory (in a child process of its own),
//   - `search_sessions` over the built index (about 1,000,000 rows): p50 and
//     p95 for common words and for five-word queries, and one query of a
//     word asked 2,000 times beside the same word asked once.
//
// Usage: bench_talk_bench [scale]   (scale 1 = about 1,000,000 messages in 223
// files, and the 100 MB file; 0.1 for a quick run). Not part of CTest.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "history/session_search.h"
#include "history/talk_index.h"
#include "history/talk_line.h"
#include "local/onnx_runner.h"
#include "talk_words.h"

namespace fs = std::filesystem;
using korvel::Json;
using Clock = std::chrono::steady_clock;
using korvel::bench::sentence;
using korvel::bench::Words;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User plus system time of this process so far: the figure a loaded machine
// (other builds sharing the cores) disturbs least.
double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::string iso(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-06-%02dT%02d:%02d:%02d.000Z", 1 + second / 86400 % 28, second / 3600 % 24,
                second / 60 % 60, second % 60);
  return buf;
}

// A Claude Code session with `messages` user and assistant lines (and a tool
// result line every tenth), or until `bytes` when that is set.
size_t write_claude(const fs::path& file, const std::string& cwd, int messages, size_t bytes, Words& words,
                    std::mt19937& rng) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  size_t written = 0;
  std::uniform_int_distribution<int> length(8, 40);
  for (int i = 0; bytes ? written < bytes : i < messages; ++i) {
    const bool user = i % 2 == 0;
    Json line = {{"parentUuid", "p"},
                 {"isSidechain", false},
                 {"cwd", cwd},
                 {"sessionId", file.stem().string()},
                 {"uuid", "u" + std::to_string(i)},
                 {"timestamp", iso(i)},
                 {"type", user ? "user" : "assistant"}};
    if (i % 10 == 9) {
      line["message"] = {{"role", "user"},
                         {"content", Json::array({{{"type", "tool_result"}, {"content", sentence(words, rng, 60)}}})}};
    } else if (user) {
      line["message"] = {{"role", "user"}, {"content", sentence(words, rng, length(rng))}};
    } else {
      line["message"] = {
          {"role", "assistant"},
          {"content", Json::array({{{"type", "text"}, {"text", sentence(words, rng, 3 * length(rng))}}})}};
    }
    const std::string text = korvel::dump_json(line) + "\n";
    out << text;
    written += text.size();
  }
  return written;
}

long peak_rss_kb_of(pid_t pid, double& seconds) {
  const auto start = Clock::now();
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  seconds = seconds_since(start);
  return usage.ru_maxrss;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void search_figures(const char* label, korvel::TalkIndex& index, const std::vector<std::string>& queries) {
  std::vector<double> ms;
  size_t hits = 0;
  for (const auto& q : queries) {
    const auto start = Clock::now();
    hits += korvel::search_sessions(index, q, std::nullopt, std::nullopt).size();
    ms.push_back(seconds_since(start) * 1000.0);
  }
  std::printf("search, %s: %zu queries, p50 %.1f ms, p95 %.1f ms, %.1f hits per query\n", label, queries.size(),
              percentile(ms, 0.5), percentile(ms, 0.95),
              static_cast<double>(hits) / static_cast<double>(queries.size()));
}

// The message texts of a transcript, as the index takes them.
std::vector<std::string> message_texts(const fs::path& file) {
  std::vector<std::string> texts;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto talk = korvel::parse_talk_line(line + "\n", korvel::is_codex_rollout(file));
    if (talk.at) texts.push_back(std::move(talk.text));
  }
  return texts;
}

// A peer's database, set up as talk.sqlite is, with a plain FTS5 table
// named as the index's (so the build's settings apply to it as written).
korvel::Db peer_database(const fs::path& db_file, bool build_settings) {
  auto db = korvel::Db::open(db_file.string());
  if (!db ||
      !db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                "CREATE VIRTUAL TABLE talk_fts USING fts5(text);") ||
      (build_settings && !db->exec(korvel::kTalkBulkWrites))) {
    std::fprintf(stderr, "the peer's database would not open\n");
    std::exit(1);
  }
  return std::move(*db);
}

void insert_pieces(korvel::Db& db, const std::vector<std::string>& texts) {
  auto insert = db.prepare("INSERT INTO talk_fts (text) VALUES (?1)");
  for (const auto& text : texts) {
    for (auto piece : korvel::talk_pieces(text)) {
      insert->reset();
      insert->bind(1, piece);
      (void)insert->run();
    }
  }
}

// The build's merge at the end of a bulk write.
void merge_all(korvel::Db& db) {
  for (auto before = ::sqlite3_total_changes64(db.raw());; before = ::sqlite3_total_changes64(db.raw())) {
    if (!db.exec(korvel::kTalkMergeStep) || ::sqlite3_total_changes64(db.raw()) - before < 2) break;
  }
}

// Seconds the peer takes to fill a plain FTS5 table with the message pieces
// of `files`: each file's texts are read untimed, then inserted timed, all in
// one transaction. With `build_settings`, the table is written with the
// build's FTS5 settings and merged into one segment at the end as the build
// does (timed).
double plain_table_seconds(const fs::path& db_file, const std::vector<fs::path>& files, bool build_settings) {
  korvel::Db db = peer_database(db_file, build_settings);
  double seconds = 0;
  auto timed = [&](auto&& step) {
    const auto start = Clock::now();
    step();
    seconds += seconds_since(start);
  };
  timed([&] { (void)db.exec("BEGIN"); });
  for (const auto& file : files) {
    const auto texts = message_texts(file);
    timed([&] { insert_pieces(db, texts); });
  }
  timed([&] { (void)db.exec("COMMIT"); });
  if (build_settings) timed([&] { merge_all(db); });
  return seconds;
}

// What splitting the index would gain: seconds `parts` plain FTS5 tables take,
// each in a database of its own, with the build's settings and merge, filled
// at once on a thread each with every parts-th file's pieces (the texts read
// beforehand, untimed). Such an index would rank differently (each part has
// its own row count, lengths and word counts), so it is only measured.
double split_tables_seconds(const fs::path& dir, const std::vector<fs::path>& files, unsigned parts) {
  std::vector<std::vector<std::string>> texts(parts);
  for (size_t f = 0; f < files.size(); ++f) {
    for (auto& text : message_texts(files[f])) texts[f % parts].push_back(std::move(text));
  }
  std::vector<korvel::Db> dbs;
  for (unsigned p = 0; p < parts; ++p)
    dbs.push_back(peer_database(dir / ("split-" + std::to_string(parts) + "-" + std::to_string(p)), true));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < parts; ++p) {
    threads.emplace_back([&, p] {
      (void)dbs[p].exec("BEGIN");
      insert_pieces(dbs[p], texts[p]);
      (void)dbs[p].exec("COMMIT");
      merge_all(dbs[p]);
    });
  }
  for (auto& thread : threads) thread.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const fs::path root = fs::temp_directory_path() / ("korvel-talk-bench-" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  fs::create_directories(home / "work" / "proj");
  fs::create_directories(root / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KORVEL_DATA", (root / "data").c_str(), 1);
  Words words;
  std::mt19937 rng(42);

  // The 100 MB session, alone in a home of its own, in a child process.
  {
    const fs::path big_home = root / "big";
    const size_t size =
        write_claude(big_home / ".claude" / "projects" / "p" / "big.jsonl", (home / "work" / "proj").string(), 0,
                     static_cast<size_t>(100e6 * scale), words, rng);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", big_home.c_str(), 1);
      auto index = korvel::TalkIndex::open(root / "big.sqlite");
      const auto tally = korvel::refresh_talk_index(*index);
      std::printf("one session file: %llu rows, cpu %.2f s\n", static_cast<unsigned long long>(tally.rows_written),
                  cpu_seconds());
      std::fflush(stdout);
      ::_exit(0);
    }
    double seconds = 0;
    const long kb = peak_rss_kb_of(pid, seconds);
    std::printf("one session file of %.1f MB: %.2f s, peak resident %.1f MB\n", static_cast<double>(size) / 1e6,
                seconds, static_cast<double>(kb) / 1024.0);
  }

  // The many-file index.
  const int files = std::max(1, static_cast<int>(223 * scale));  // 4,500 rows a file: about 1,000,000
  const int per_file = 5000;
  size_t bytes = 0;
  std::vector<fs::path> written;
  for (int f = 0; f < files; ++f) {
    const fs::path dir = f % 4 == 0 ? home / ".codex" / "sessions" / "2025" : home / ".claude" / "projects" / "p";
    written.push_back(dir / ("s" + std::to_string(f) + ".jsonl"));
    bytes += write_claude(written.back(), (home / "work" / "proj").string(), per_file, 0, words, rng);
  }
  auto index = korvel::TalkIndex::open(root / "data" / "talk.sqlite");
  auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  const auto tally = korvel::refresh_talk_index(*index);
  const double build = seconds_since(start), cpu = cpu_seconds() - cpu_start;
  std::printf("index build: %d files, %.1f MB, %llu rows, %.2f s (%.1f MB/s), cpu %.2f s (%.1f MB/s)\n", files,
              static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(tally.rows_written), build,
              static_cast<double>(bytes) / 1e6 / build, cpu, static_cast<double>(bytes) / 1e6 / cpu);
  const double mb = static_cast<double>(bytes) / 1e6;
  const double peer = plain_table_seconds(root / "plain.sqlite", written, false);
  std::printf(
      "plain FTS5 table of the same text: %.2f s (%.1f MB/s of JSONL); index build / peer: %.2f; goal 50 MB/s: %s\n",
      peer, mb / peer, (mb / build) / (mb / peer), mb / build >= 50.0 ? "met" : "not met");
  const double tuned = plain_table_seconds(root / "plain-bulk.sqlite", written, true);
  std::printf(
      "plain FTS5 table with the build's FTS5 settings and merge: %.2f s (%.1f MB/s); index build / peer: %.2f\n",
      tuned, mb / tuned, (mb / build) / (mb / tuned));
  for (unsigned parts : {2u, 4u}) {
    const double split = split_tables_seconds(root, written, parts);
    std::printf(
        "split into %u plain FTS5 tables written at once (settings and merge as the build's): %.2f s (%.1f MB/s)\n",
        parts, split, mb / split);
  }
  start = Clock::now();
  const auto again = korvel::refresh_talk_index(*index);
  std::printf("refresh with nothing changed: %llu files read, %.1f ms\n",
              static_cast<unsigned long long>(again.files_read), seconds_since(start) * 1000.0);

  std::vector<std::string> common, five;
  for (size_t i = 0; i < 100; ++i) common.push_back(words.at(i % 10));
  for (int i = 0; i < 100; ++i) five.push_back(sentence(words, rng, 5));
  search_figures("one common word", *index, common);
  search_figures("five words", *index, five);
  std::string repeated;
  for (int i = 0; i < 2000; ++i) repeated += words.at(500) + " ";
  search_figures("a word asked once", *index, {words.at(500)});
  search_figures("the same word asked 2,000 times", *index, {repeated});
  // Questions of 976 KB, as a client may paste: one word over and over,
  // two words taking turns, and sentences.
  auto question = [&](auto&& next) {
    std::string out;
    while (out.size() < 1'000'000) out += next() + " ";
    return out;
  };
  int turn = 0;
  search_figures("one word, a question of 976 KB", *index, {question([&] { return words.at(500); })});
  search_figures("two words taking turns, 976 KB", *index, {question([&] { return words.at(500 + turn++ % 2); })});
  search_figures("sentences, 976 KB", *index, {question([&] { return sentence(words, rng, 12); })});
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
