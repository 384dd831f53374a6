// Figures of the search commands, each measured in one run on this machine:
//
//   ask_sources over 100,000 chunks with the real embedding runner on a model
//   of bge-small-en-v1.5's shape (random weights): p50/p95 of a whole search
//   (query embedding included), its parts, and how long another thread waits
//   for the index lock meanwhile;
//   grep over a large tree (default /usr/include): our file scan and our git
//   path against `git grep` and `rg` on the same files;
//   timeline and timeline_query over 100,000 and 1,000,000 events.
//
//   the runtime's threads spinning or blocking: a question's embedding and an
//   import batch's, each with the product's setting and both others;
//
//   bench_search_bench [--model DIR] [--tree DIR] [--only ask|spin|grep|timeline]
// Without --model the model is generated first (tests/local/fixtures/make_models.py).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/process.h"
#include "fixture_model.h"
#include "local/bank.h"
#include "local/dictionary.h"
#include "local/index_db.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "local/timeline_db.h"
#include "search/ask_sources.h"
#include "search/grep.h"
#include "search/timeline_query.h"
#include "search/vector_rank.h"

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path make_model(const fs::path& root) { return make_fixture_model("bge", root / "bge"); }

std::vector<std::string> dictionary_words() {
  std::ifstream in("/usr/share/dict/words");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);) {
    if (w.size() >= 3 && w.find('\'') == std::string::npos) words.push_back(w);
  }
  if (words.empty()) die("no word list at /usr/share/dict/words");
  return words;
}

std::shared_ptr<Store> bench_store(const fs::path& data, std::shared_ptr<EmbeddingModel> model) {
  fs::create_directories(data);
  auto timeline = open_timeline_db(data / "korvel.sqlite");
  if (!timeline) die(timeline.error().message);
  auto index = open_index_data(data / "index.sqlite", model);
  if (!index) die(index.error().message);
  return std::make_shared<Store>(std::move(*timeline), bank_from_examples_empty(), std::move(*index),
                                 build_dictionary({}), std::move(model), false);
}

// ---- ask_sources ----

// The exact-float limit of the vector scan: every score of the table computed
// exactly as the search must (product, then sum, position by position), from
// 32-bit floats laid out for the machine's widest lanes, eight entries side by
// side, with nothing else done (no selection, no filter). Measured on one
// thread in the same run as the search, over the same vectors.
typedef float Lanes8 __attribute__((vector_size(32)));

class ExactFloatLimit {
 public:
  explicit ExactFloatLimit(Db& db) {
    auto stmt = db.prepare("SELECT vec FROM chunks WHERE length(vec) > 0 ORDER BY rowid");
    if (!stmt) die(stmt.error().message);
    std::vector<Vector> vectors;
    while (stmt->step().value_or(false)) vectors.push_back(decode_vector(stmt->blob_view(0)));
    if (vectors.empty()) die("no vectors");
    length_ = vectors.front().size();
    blocks_ = (vectors.size() + 7) / 8;
    count_ = vectors.size();
    values_.assign(blocks_ * length_ * 8, 0.0f);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (vectors[i].size() != length_) die("vectors of several lengths");
      for (std::size_t d = 0; d < length_; ++d) values_[((i / 8) * length_ + d) * 8 + i % 8] = vectors[i][d];
    }
  }

  // Every entry's score, in table order.
  std::vector<float> scores(const Vector& query) const {
    std::vector<float> out(blocks_ * 8);
    score_blocks(values_.data(), blocks_, length_, query.data(), out.data());
    out.resize(count_);
    return out;
  }

 private:
  __attribute__((target_clones("avx2", "default"))) static void score_blocks(const float* values, std::size_t blocks,
                                                                             std::size_t length, const float* query,
                                                                             float* out) {
    std::size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
      Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
      const float* p = values + b * length * 8;
      const std::size_t stride = length * 8;
      for (std::size_t d = 0; d < length; ++d) {
        const float v = query[d];
        Lanes8 q = {v, v, v, v, v, v, v, v}, x0, x1, x2, x3;
        std::memcpy(&x0, p + d * 8, sizeof x0);
        std::memcpy(&x1, p + stride + d * 8, sizeof x1);
        std::memcpy(&x2, p + 2 * stride + d * 8, sizeof x2);
        std::memcpy(&x3, p + 3 * stride + d * 8, sizeof x3);
        Lanes8 m0 = q * x0, m1 = q * x1, m2 = q * x2, m3 = q * x3;  // rounded before the sum
        a0 = a0 + m0;
        a1 = a1 + m1;
        a2 = a2 + m2;
        a3 = a3 + m3;
      }
      std::memcpy(out + b * 8, &a0, sizeof a0);
      std::memcpy(out + b * 8 + 8, &a1, sizeof a1);
      std::memcpy(out + b * 8 + 16, &a2, sizeof a2);
      std::memcpy(out + b * 8 + 24, &a3, sizeof a3);
    }
    for (; b < blocks; ++b) {
      Lanes8 a = {};
      for (std::size_t d = 0; d < length; ++d) {
        const float v = query[d];
        Lanes8 q = {v, v, v, v, v, v, v, v}, x;
        std::memcpy(&x, values + (b * length + d) * 8, sizeof x);
        Lanes8 m = q * x;
        a = a + m;
      }
      std::memcpy(out + b * 8, &a, sizeof a);
    }
  }

  std::size_t length_ = 0, blocks_ = 0, count_ = 0;
  std::vector<float> values_;
};

// The best `keep` of all scores, as the search must rank them: highest first
// in the total order of floats, equal scores in table order.
std::vector<std::size_t> best_positions(const std::vector<float>& scores, std::size_t keep) {
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_order_less(scores[b], scores[a]); });
  order.resize(std::min(keep, order.size()));
  return order;
}

void fill_index(Store& store, const fs::path& root, std::size_t chunks, const std::vector<std::string>& words) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr std::size_t kChunksPerFile = 10, kLinesPerChunk = 5;
  auto index = store.index.lock();
  auto& db = (*index)->db;
  if (!db.exec("BEGIN")) die("begin");
  if (!db.execute("INSERT INTO roots (path, source_kind, indexed_at) VALUES (?1, 'local', datetime('now'))",
                  root.string()))
    die("roots");
  for (std::size_t f = 0; f * kChunksPerFile < chunks; ++f) {
    fs::path path = root / fmt::format("d{:03}/note{:06}.txt", f / 1000, f);
    fs::create_directories(path.parent_path());
    std::string content;
    std::vector<std::string> texts;
    for (std::size_t c = 0; c < kChunksPerFile; ++c) {
      std::string text;
      for (std::size_t l = 0; l < kLinesPerChunk; ++l) {
        std::string line;
        for (int w = 0; w < 8; ++w) line += (w ? " " : "") + words[word(rng)];
        text += (l ? "\n" : "") + line;
      }
      content += text + "\n";
      texts.push_back(std::move(text));
    }
    std::ofstream(path) << content;
    if (!db.execute("INSERT INTO files (path, root, hash) VALUES (?1, ?2, 'h')", path.string(), root.string()))
      die("files");
    std::int64_t file = db.last_insert_rowid();
    for (std::size_t c = 0; c < kChunksPerFile; ++c) {
      Vector v(kVectorLength);
      float norm = 0;
      for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
      }
      for (auto& x : v) x /= std::sqrt(norm);
      auto blob = quantise_vector(v);
      auto stmt = db.prepare("INSERT INTO chunks (file, ord, line_start, line_end, vec) VALUES (?1, ?2, ?3, ?4, ?5)");
      stmt->bind_all(file, static_cast<std::int64_t>(c), static_cast<std::int64_t>(c * kLinesPerChunk + 1),
                     static_cast<std::int64_t>(c * kLinesPerChunk + kLinesPerChunk));
      stmt->bind_blob(5, blob.data(), blob.size());
      if (!stmt->run()) die("chunks");
      if (!db.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", db.last_insert_rowid(), texts[c]))
        die("fts");
    }
  }
  if (!db.exec("COMMIT")) die("commit");
  if (!load_vectors(**index)) die("load_vectors");
}

// Searches run back to back on `searchers` threads (each asks every query)
// while a writer takes the index lock every millisecond, as an import
// storing file after file would.
struct BackToBack {
  std::vector<double> whole;  // each search, start to answer
  std::vector<double> waits;  // each time the writer waited for the lock
};

BackToBack back_to_back(Store& store, const std::vector<std::string>& queries, int searchers) {
  BackToBack run;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      auto t = Clock::now();
      { auto l = store.index.lock(); }
      run.waits.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < searchers; ++s) {
    threads.emplace_back([&] {
      for (const auto& q : queries) {
        auto t = Clock::now();
        auto hits = ask_sources(store, SourceQuery{q, 8, std::nullopt});
        const double took = ms_since(t);
        if (!hits || hits->size() != 8)
          die("ask_sources: " + (hits ? std::to_string(hits->size()) + " hits" : hits.error().message));
        std::lock_guard<std::mutex> l(mu);
        run.whole.push_back(took);
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  writer.join();
  return run;
}

void bench_ask(const fs::path& work, const fs::path& model_dir) {
  constexpr std::size_t kChunks = 100000;
  auto model = std::make_shared<EmbeddingModel>([model_dir] { return load_onnx_embedder(model_dir, kRunnerThreads); });
  auto store = bench_store(work / "ask", model);
  auto words = dictionary_words();
  auto start = Clock::now();
  fill_index(*store, work / "ask-files", kChunks, words);
  std::printf("ask_sources: index of %zu chunks built in %.1f s\n", kChunks, ms_since(start) / 1000);

  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
  std::vector<std::string> queries;
  for (int q = 0; q < 60; ++q)
    queries.push_back(fmt::format("how does {} relate to {} {}", words[word(rng)], words[word(rng)], words[word(rng)]));
  (void)ask_sources(*store, SourceQuery{"warm up the model", 8, std::nullopt});

  const BackToBack alone = back_to_back(*store, queries, 1);
  const BackToBack three = back_to_back(*store, queries, 3);
  std::vector<double> embed, scan, fts;
  // The parts, measured apart (no writer running).
  std::vector<double> limit;
  ExactFloatLimit exact((*store->index.lock())->db);
  for (const auto& q : queries) {
    auto index = store->index.lock();
    auto t = Clock::now();
    auto v = embed_one(*model, kQueryPrefix, q);
    embed.push_back(ms_since(t));
    t = Clock::now();
    auto top = rank_vectors((*index)->vectors, *v, nullptr, kCandidatesPerRanking);
    scan.push_back(ms_since(t));
    t = Clock::now();
    auto all = exact.scores(*v);
    limit.push_back(ms_since(t));
    auto best = best_positions(all, kCandidatesPerRanking);
    for (std::size_t i = 0; i < best.size(); ++i) {
      if (i >= top.size() || top[i].score != all[best[i]]) die("the scan and the exact-float pass disagree");
    }
    t = Clock::now();
    auto stmt = (*index)->db.prepare(full_text_sql(0));
    stmt->bind(1, source_match_text(q));
    while (stmt->step().value_or(false)) {
    }
    fts.push_back(ms_since(t));
  }
  std::printf("ask_sources over %zu chunks, k = 8, %zu queries back to back:\n", kChunks, queries.size());
  std::printf("  whole search     p50 %7.2f ms  p95 %7.2f ms  (goal p50 <= 10)\n", percentile(alone.whole, .5),
              percentile(alone.whole, .95));
  std::printf(
      "  writer's wait for the index lock meanwhile: p50 %.2f ms  p95 %.2f ms  max %.2f ms (%zu waits)"
      "  (goal p95 <= 10)\n",
      percentile(alone.waits, .5), percentile(alone.waits, .95), percentile(alone.waits, 1), alone.waits.size());
  std::printf(
      "  with three searchers at once: search p50 %.2f ms  p95 %.2f ms; writer's wait p50 %.2f ms  p95 %.2f ms"
      "  max %.2f ms (%zu waits)\n",
      percentile(three.whole, .5), percentile(three.whole, .95), percentile(three.waits, .5),
      percentile(three.waits, .95), percentile(three.waits, 1), three.waits.size());
  std::printf("  query embedding  p50 %7.2f ms  p95 %7.2f ms\n", percentile(embed, .5), percentile(embed, .95));
  std::printf(
      "  vector scan      p50 %7.2f ms  p95 %7.2f ms  = %.2fx the exact-float limit (p50 %.2f ms: every score"
      " from 32-bit floats, one thread, eight lanes)\n",
      percentile(scan, .5), percentile(scan, .95), percentile(scan, .5) / percentile(limit, .5), percentile(limit, .5));
  std::printf("  full-text leg    p50 %7.2f ms  p95 %7.2f ms\n", percentile(fts, .5), percentile(fts, .95));
}

// ---- spinning ----

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The runtime's threads spinning for work or blocking, per use: questions
// (one text each, as the search embeds them) and an import's batches (64
// texts of 120 words), each measured with the product's setting (spinning
// for a question, blocking for a batch), blocking always (the runner of a
// round ago) and spinning always (the runtime's default), in turn in one run.
void bench_spinning(const fs::path& model_dir, const std::vector<std::string>& words) {
  struct Setting {
    const char* name;
    Spinning spin;
    std::unique_ptr<TextEmbedder> embedder;
    std::vector<double> question_ms, question_cpu_ms, batch_ms, batch_cpu_ms;
    std::vector<Vector> vectors;
  };
  std::vector<Setting> settings;
  settings.push_back({"product", Spinning::kForQuestions, nullptr, {}, {}, {}, {}, {}});
  settings.push_back({"never", Spinning::kNever, nullptr, {}, {}, {}, {}, {}});
  settings.push_back({"always", Spinning::kAlways, nullptr, {}, {}, {}, {}, {}});
  for (auto& setting : settings) {
    auto loaded = load_onnx_embedder(model_dir, RunnerOptions{.spin = setting.spin});
    if (!loaded) die(loaded.error().message);
    setting.embedder = std::move(*loaded);
  }
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
  std::vector<std::string> batch;
  for (int t = 0; t < 64; ++t) {
    std::string text;
    for (int w = 0; w < 120; ++w) text += words[word(rng)] + " ";
    batch.push_back(std::move(text));
  }
  for (auto& setting : settings) {  // warm-up: both sessions opened
    (void)setting.embedder->embed({std::string(kQueryPrefix) + "warm up"});
    (void)setting.embedder->embed_by_length({batch[0], batch[1]});
  }
  for (int q = 0; q < 60; ++q) {
    const std::string question =
        std::string(kQueryPrefix) + fmt::format("how does {} relate to {}", words[word(rng)], words[word(rng)]);
    for (auto& setting : settings) {
      // Questions come apart, and the threads of the setting before have
      // stopped spinning by then: its CPU is not counted here.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const double cpu = process_cpu_ms();
      const auto t = Clock::now();
      auto v = setting.embedder->embed({question});
      setting.question_ms.push_back(ms_since(t));
      setting.question_cpu_ms.push_back(process_cpu_ms() - cpu);
      if (!v) die(v.error().message);
      setting.vectors.push_back(std::move(v->front()));
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& setting : settings) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const double cpu = process_cpu_ms();
      const auto t = Clock::now();
      auto v = setting.embedder->embed_by_length(batch);
      setting.batch_ms.push_back(ms_since(t));
      setting.batch_cpu_ms.push_back(process_cpu_ms() - cpu);
      if (!v) die(v.error().message);
      if (round == 0) setting.vectors.insert(setting.vectors.end(), v->begin(), v->end());
    }
  }
  const bool same = settings[0].vectors == settings[1].vectors && settings[0].vectors == settings[2].vectors;
  std::printf("runtime threads spinning or blocking (%d threads), in turn in one run; vectors %s:\n", kRunnerThreads,
              same ? "identical" : "DIFFER");
  for (const auto& setting : settings) {
    std::printf(
        "  %-8s question p50 %6.2f ms  p95 %6.2f ms  CPU %6.2f ms;  batch of 64 x 120 words p50 %7.1f ms  CPU "
        "%7.1f ms\n",
        setting.name, percentile(setting.question_ms, .5), percentile(setting.question_ms, .95),
        percentile(setting.question_cpu_ms, .5), percentile(setting.batch_ms, .5),
        percentile(setting.batch_cpu_ms, .5));
  }
  const auto& product = settings[0];
  const auto& never = settings[1];
  const auto& always = settings[2];
  std::printf(
      "  product / never: question %.2fx time, %.2fx CPU; batch %.2fx time, %.2fx CPU.  product / always: question "
      "%.2fx time; batch %.2fx time, %.2fx CPU\n",
      percentile(product.question_ms, .5) / percentile(never.question_ms, .5),
      percentile(product.question_cpu_ms, .5) / percentile(never.question_cpu_ms, .5),
      percentile(product.batch_ms, .5) / percentile(never.batch_ms, .5),
      percentile(product.batch_cpu_ms, .5) / percentile(never.batch_cpu_ms, .5),
      percentile(product.question_ms, .5) / percentile(always.question_ms, .5),
      percentile(product.batch_ms, .5) / percentile(always.batch_ms, .5),
      percentile(product.batch_cpu_ms, .5) / percentile(always.batch_cpu_ms, .5));
}

// ---- grep ----

template <class F>
double median_ms(int runs, F&& body) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    body();
    times.push_back(ms_since(t));
  }
  return percentile(times, .5);
}

// The hits of a git path's answer, whichever form it takes.
template <class T>
std::size_t hit_count(const T& found) {
  if constexpr (requires { found.hits; })
    return found.hits.size();
  else
    return found.size();
}

// Each body timed once per round, the rounds back to back, so that a change
// of the machine's load falls on all of them alike; each one's median.
std::vector<double> alternating_medians(int rounds, const std::vector<std::function<void()>>& bodies) {
  std::vector<std::vector<double>> times(bodies.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      auto t = Clock::now();
      bodies[b]();
      times[b].push_back(ms_since(t));
    }
  }
  std::vector<double> out;
  for (auto& t : times) out.push_back(percentile(t, .5));
  return out;
}

// A value of /proc/self/status in kB ("VmHWM", "VmRSS").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

void bench_grep(const fs::path& work, const fs::path& tree) {
  std::vector<std::string> files;
  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      files.push_back(it->path().string());
      bytes += it->file_size(ec);
    }
  }
  std::printf("grep over %s: %zu files, %.0f MB\n", tree.c_str(), files.size(), static_cast<double>(bytes) / 1e6);
  // A repository over the same files, kept outside the tree.
  fs::path git_dir = work / "tree.git";
  ::setenv("GIT_DIR", git_dir.c_str(), 1);
  ::setenv("GIT_WORK_TREE", tree.c_str(), 1);
  auto t = Clock::now();
  auto init = run_process({"git", "init", "-q"});
  auto add = run_process({"git", "add", "-A", "."}, ProcessOptions{.cwd = tree.string()});
  if (!init || !add || !add->ok()) die("git add failed: " + (add ? add->err : add.error().message));
  std::printf("  (git index of the tree built in %.1f s; each figure the median of 5 alternating runs)\n",
              ms_since(t) / 1000);

  for (std::string pattern : {"korvel_absent_needle", "ZLIB_VERNUM"}) {
    std::size_t ours_hits = 0, git_hits = 0;
    const std::string lowered = pattern == "ZLIB_VERNUM" ? "zlib_vernum" : pattern;
    auto m = alternating_medians(
        5, {[&] { ours_hits = scan_files(files, lowered, SIZE_MAX, {tree.string()}).hits.size(); },
            [&] {
              (void)run_process({"rg", "-n", "-i", "-F", "--no-ignore", "--hidden", "--max-count", "4", "-e", pattern,
                                 tree.string()});
            },
            [&] {
              // as grep_sources searches a repository: git grep over the tracked
              // files (each hit read again from its file), then the scan of the
              // untracked files the index would list
              auto found = git_grep_folder(tree.string(), pattern, SIZE_MAX, {tree.string()}, std::chrono::minutes(10));
              git_hits = found ? hit_count(*found) : 0;
              auto untracked = git_untracked_indexable(tree.string(), std::chrono::minutes(10));
              if (untracked) {
                git_hits += scan_files(untracked->paths, lowered, SIZE_MAX, {tree.string()}).hits.size();
              }
            },
            [&] {
              // the files our git path searches: tracked, and untracked ones not ignored
              (void)run_process({"git", "-C", tree.string(), "grep", "--untracked", "-n", "-I", "-i", "-F",
                                 "--max-count=4", "-e", pattern});
            },
            [&] {
              (void)run_process(
                  {"git", "-C", tree.string(), "grep", "-n", "-I", "-i", "-F", "--max-count=4", "-e", pattern});
            }});
    const double scan = m[0], rg = m[1], ours_git = m[2], git_untracked = m[3], git_tracked = m[4];
    std::printf("  pattern %-22s our scan %8.1f ms (%zu hits)  rg %8.1f ms  = %.2fx rg (goal <= 3)\n", pattern.c_str(),
                scan, ours_hits, rg, scan / rg);
    std::printf(
        "  %-30s our git path %8.1f ms (%zu hits)  git grep --untracked %8.1f ms  = %.2fx (goal <= 1.5);"
        "  tracked files only %8.1f ms\n",
        "", ours_git, git_hits, git_untracked, ours_git / git_untracked, git_tracked);
  }
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");

  // A note indexed small that has grown: 200 MB of lines, the match near the
  // end. The scan's peak memory beside the file's size, and its time beside
  // rg's on the same file.
  fs::path grown = work / "grown" / "note.md";
  fs::create_directories(grown.parent_path());
  {
    std::ofstream out(grown, std::ios::binary);
    std::string line = "a line of an ever growing note, written again and again by a logger\n";
    for (std::size_t written = 0; written < 200'000'000; written += line.size()) out << line;
    out << "the Grown needle at last\n";
  }
  const double file_mb = static_cast<double>(fs::file_size(grown)) / 1e6;
  std::size_t grown_hits = 0;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long rss_before = status_kb("VmRSS");
  auto g = alternating_medians(
      3, {[&] { grown_hits = scan_files({grown.string()}, "grown needle", SIZE_MAX, {work.string()}).hits.size(); },
          [&] {
            (void)run_process({"rg", "-n", "-i", "-F", "--max-count", "4", "-e", "grown needle", grown.string()});
          }});
  const long peak = status_kb("VmHWM") - rss_before;
  std::printf(
      "  grown note of %.0f MB: our scan %8.1f ms (%zu hit)  rg %8.1f ms  = %.2fx rg;  the scan's peak memory "
      "%.1f MB over the %.1f MB before (%.3f of the file's size)\n",
      file_mb, g[0], grown_hits, g[1], g[0] / g[1], static_cast<double>(peak) / 1024.0,
      static_cast<double>(rss_before) / 1024.0, static_cast<double>(peak) / 1024.0 / file_mb);
}

// ---- timeline ----

void bench_timeline(const fs::path& work) {
  const char* kinds[] = {"note", "commit", "edit", "question", "window", "claim"};
  for (std::size_t events : {100000u, 1000000u}) {
    auto store = bench_store(work / fmt::format("timeline{}", events), std::make_shared<EmbeddingModel>());
    {
      auto db = store->timeline.lock();
      if (!(*db)->exec("BEGIN")) die("begin");
      auto stmt = (*db)->prepare(
          "INSERT INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) VALUES "
          "(?1, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + ?2 * 30, 'unixepoch'), ?3, ?4, 'me', ?5, 'local', 'ref')");
      for (std::size_t i = 0; i < events; ++i) {
        stmt->reset();
        stmt->bind_all(fmt::format("local:{}", i), static_cast<std::int64_t>((i * 7919) % events), kinds[i % 6],
                       fmt::format("project{}", i % 20), fmt::format("event number {} about the release plan", i));
        if (!stmt->run()) die("insert");
      }
      if (!(*db)->exec("COMMIT")) die("commit");
    }
    const StoreAccess store_access(store);
    auto measure = [&](const char* label) {
      double all = median_ms(5, [&] { (void)timeline(store_access, std::nullopt); });
      double plain = median_ms(5, [&] { (void)timeline_query(store_access, TimelineFilter{}); });
      double filtered = median_ms(5, [&] {
        (void)timeline_query(store_access, TimelineFilter{"project3", "2023-11-20", std::nullopt,
                                                          std::vector<std::string>{"commit", "note"}, "release", 60});
      });
      std::printf(
          "timeline over %7zu events%s: timeline(2000) %7.1f ms  timeline_query() %7.1f ms  "
          "timeline_query(project, since, kinds, text) %7.1f ms\n",
          events, label, all, plain, filtered);
    };
    measure("");
    // What an index on the sort key would give (the schema has none).
    {
      auto db = store->timeline.lock();
      if (!(*db)->exec("CREATE INDEX bench_events_unix ON events(strftime('%s', ts))")) die("index");
    }
    measure(" +idx");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);  // before the runtime starts: no outside telemetry host
  fs::path model, tree = "/usr/include";
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--model")
      model = argv[i + 1];
    else if (flag == "--tree")
      tree = argv[i + 1];
    else if (flag == "--only")
      only = argv[i + 1];
  }
  fs::path work = fs::temp_directory_path() / fmt::format("korvel-search-bench-{}", ::getpid());
  fs::create_directories(work);
  ::setenv("KORVEL_DATA", (work / "data").c_str(), 1);
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  if (only.empty() || only == "ask" || only == "spin") {
    if (model.empty()) model = make_model(work);
    if (only != "spin") bench_ask(work, model);
    if (only != "ask") bench_spinning(model, dictionary_words());
  }
  if (only.empty() || only == "grep") bench_grep(work, tree);
  if (only.empty() || only == "timeline") bench_timeline(work);
  std::error_code ec;
  fs::remove_all(work, ec);  // a leftover temporary folder is harmless
  return 0;
}
