// Folder import throughput on a generated tree of 5,000 files (Markdown,
// text, Python, TypeScript, CSV): the first import with a stand-in embedder
// (no embedding cost), an unchanged re-import, and a re-import with 1% of the
// files changed; then the time of each part of a first import measured on its
// own: reading and hashing, chunking, embedding (the real runner on a model
// of bge-small-en-v1.5's shape with random weights) and the SQLite writes.
//
//   bench_import_bench [model folder | --imports-only]
//   bench_import_bench --tree FOLDER... [--threads N] [--reimports N] [--pool-only] [--keep]
// Without a folder the model is generated with tests/local/fixtures/make_models.py;
// --imports-only leaves out the parts (and the slow embedding sample).
// --tree imports a copy of real folders (e.g. /usr/lib/python3.11 and
// /usr/lib/python3) gathered into one tree, with the embedding stubbed: a first import on one thread (the peer) and
// through the import queue as the app runs it (its pool, priority and registry; the folder then watched), each into
// a new store; then, N times (default 5), an unchanged re-import through the queue, one straight through the import
// (its pool of --threads N, default the product's) and one sha256sum process over the same files, the re-imports
// printed as ratios to that sha256sum run (the median ratio counts) with the time of each stage; the stored rows of
// every import are compared. Beside each wall time it prints the CPU seconds of
// the importing thread (embedding and every write) and of the whole process, and how long its threads were ready to
// run but waited for a core: on a busy machine the importing thread's CPU time bounds the pool's rate when enough
// cores are free. --pool-only leaves out the one-thread peer (for a profiler); --keep leaves the temporary folder
// (the copied tree and the stores, the queue's in "pooled") in place for `KORVEL_DATA=... korvel tool`.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture_model.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/index_db.h"
#include "local/store.h"
#include "local/onnx_runner.h"
#include "sources/chunker.h"
#include "sources/file_index.h"
#include "sources/folder_import.h"
#include "sources/import_queue.h"
#include "sources/roots.h"
#include "sources/watcher.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 5000;

std::atomic<std::size_t> embedded{0};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of the calling thread so far.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Thread id -> nanoseconds it has waited, ready to run, for a core (the second figure of its schedstat).
std::map<std::string, double> runqueue_waits() {
  std::map<std::string, double> waits;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) waits[task.path().filename().string()] = wait;
  }
  return waits;
}

// Seconds the threads alive now waited for a core since `before` (threads that ended since are left out).
double runqueue_wait_since(const std::map<std::string, double>& before) {
  double total = 0;
  for (const auto& [task, wait] : runqueue_waits()) {
    auto it = before.find(task);
    total += wait - (it == before.end() ? 0.0 : it->second);
  }
  return total / 1e9;
}

// CPU seconds of the whole process so far (every thread, user and system).
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string paragraph(int i, int words) {
  const char* vocabulary[] = {"launch", "pricing", "importer", "search", "vector", "meeting", "customer", "release"};
  std::string text;
  for (int w = 0; w < words; ++w) text += std::string(vocabulary[(i * 7 + w) % 8]) + (w % 12 == 11 ? ".\n" : " ");
  return text;
}

// One file of about 1 KB whose kind follows its number.
void write_file_number(const fs::path& root, int i, const std::string& salt) {
  const std::string n = std::to_string(i);
  const fs::path dir = root / ("d" + std::to_string(i % 50));
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      write(dir / ("note" + n + ".md"),
            "# Note " + n + salt + "\n\n" + paragraph(i, 80) + "\n## Later\n\n" + paragraph(i + 1, 60));
      break;
    case 4:
    case 5:
      write(dir / ("text" + n + ".txt"), salt + paragraph(i, 150));
      break;
    case 6:
    case 7:
      write(dir / ("code" + n + ".py"), "def f" + n + "(x):\n    return x + " + n + "\n\n\nclass C" + n +
                                            ":\n    def run(self):\n        return '" + salt + paragraph(i, 40) +
                                            "'\n");
      break;
    case 8:
      write(dir / ("code" + n + ".ts"), "export function g" + n + "(a: number): number {\n  return a * " + n +
                                            ";\n}\n// " + salt + paragraph(i, 40) + "\n");
      break;
    default:
      write(dir / ("table" + n + ".csv"), "name,amount,notes\nalpha," + n + "," + salt + "x\nbeta,2,y\ngamma,3,z\n");
  }
}

void use_free_embedder() {
  set_embedder_for_tests([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    embedded += texts.size();
    Vector unit(kVectorLength, 0.0f);
    unit[0] = 1.0f;
    return std::vector<Vector>(texts.size(), unit);
  });
}

// Seconds spent in each stage of the last import, in stage order.
std::vector<std::pair<std::string, double>> stage_times;

// Notes in stage_times when each stage of one import begins. The first
// stage's time includes the preparation (file list, vault read).
class StageClock {
 public:
  StageClock() { stage_times.clear(); }
  ~StageClock() {
    if (!stage_times.empty()) stage_times.back().second = seconds_since(begun_);
  }
  StageClock(const StageClock&) = delete;
  StageClock& operator=(const StageClock&) = delete;

  void note(const ImportJob& job) {
    if (!stage_times.empty() && stage_times.back().first == import_stage_name(job.stage)) return;
    if (!stage_times.empty()) {
      stage_times.back().second = seconds_since(begun_);
      begun_ = Clock::now();
    }
    stage_times.emplace_back(import_stage_name(job.stage), 0.0);
  }

 private:
  Clock::time_point begun_ = Clock::now();
};

// Makes in `queue` a queue over `store` whose imports run as the app's do
// (import_and_watch), noting when each stage begins.
void make_timed_queue(std::optional<ImportQueue>& queue, const std::shared_ptr<Store>& store) {
  ImportQueueSetup setup;
  setup.runner = [&queue, store](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    StageClock clock;
    return queue->import_and_watch(*store, path, [&](const ImportJob& job) {
      clock.note(job);
      return progress(job);
    });
  };
  queue.emplace(StoreAccess(store), std::move(setup));
}

// The queue the imports go through, over the benchmark's store; made in main.
std::optional<ImportQueue> imports;

void import_once(const char* label, const std::string& root) {
  embedded = 0;
  if (auto st = imports->queue_import(root); !st) {
    std::fprintf(stderr, "queue_import: %s\n", st.error().message.c_str());
    std::exit(1);
  }
  auto start = Clock::now();
  auto stats = imports->import_with_retry(root, [] {});
  double s = seconds_since(start);
  if (!stats) {
    std::fprintf(stderr, "import: %s\n", stats.error().message.c_str());
    std::exit(1);
  }
  std::printf("%-26s %6.2f s  %8.0f files/s  (%llu files indexed, %zu texts embedded)\n", label, s,
              static_cast<double>(kFiles) / s, static_cast<unsigned long long>(stats->files), embedded.load());
  std::printf("   stages:");
  for (const auto& [stage, seconds] : stage_times) std::printf(" %s %.3f s", stage.c_str(), seconds);
  if (!stage_times.empty()) {
    std::printf("  (files stage: %.0f files/s)", static_cast<double>(kFiles) / stage_times.front().second);
  }
  std::printf("\n");
}

fs::path make_model(const fs::path& root) { return make_fixture_model("bge", root / "bge"); }

struct Contents {
  std::vector<std::string> paths;
  std::vector<std::string> bytes;
};

// The parts of a first import, each on its own.
void split(const std::string& root, const fs::path& model) {
  Contents files;
  for (const auto& p : git_ls_files(root)) files.paths.push_back(p.string());
  auto start = Clock::now();
  std::vector<std::string> hashes;
  for (const auto& path : files.paths) {
    std::ifstream in(path, std::ios::binary);
    files.bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    hashes.push_back(sha256(files.bytes.back()));
  }
  std::printf("  read + hash        %6.2f s\n", seconds_since(start));

  EmbeddingModel free_model;  // the stand-in embedder answers for every slot
  VaultInfo vault;
  std::vector<FileChunks> cut;
  embedded = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < files.paths.size(); ++i) {
    auto chunks = chunk_file(free_model, files.paths[i], files.bytes[i], vault);
    cut.push_back(chunks ? std::move(*chunks) : FileChunks{});
  }
  const std::size_t texts = embedded;
  std::printf("  chunking           %6.2f s  (%zu chunks to embed)\n", seconds_since(start), texts);

  auto runner = load_onnx_embedder(model, kRunnerThreads);
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().message.c_str());
    std::exit(1);
  }
  // A sample of the files' own chunk texts, file by file as the import embeds them.
  std::size_t sample_texts = 0, sample_files = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < cut.size() && sample_files < 100; ++i) {
    std::vector<std::string> batch;
    for (std::size_t c = 0; c < cut[i].chunks.size(); ++c) {
      if (!cut[i].vectors[c].empty()) batch.push_back(cut[i].chunks[c].text);
    }
    if (batch.empty()) continue;
    (void)(*runner)->embed(batch);
    sample_texts += batch.size();
    ++sample_files;
  }
  const double per_text = seconds_since(start) / static_cast<double>(sample_texts);
  std::printf("  embedding          %6.2f s  (estimated: %.1f ms per chunk over %zu chunks of %zu files)\n",
              per_text * static_cast<double>(texts), per_text * 1000, sample_texts, sample_files);

  auto index = open_index_data(fs::path(root).parent_path() / "split-index.sqlite", nullptr);
  if (!index) std::exit(1);
  start = Clock::now();
  for (std::size_t i = 0; i < cut.size(); ++i) {
    (void)store_file_chunks(index->db, root, "local", files.paths[i], hashes[i], cut[i].chunks, cut[i].vectors);
  }
  (void)load_vectors(*index);
  std::printf("  SQLite writes      %6.2f s\n", seconds_since(start));
}

// A digest of every row an import writes (row ids included), and the counts.
std::string rows_digest(Store& store) {
  std::string all;
  auto add = [&](Db& db, const char* sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) {
      all += "error";
      return;
    }
    while (stmt->step().value_or(false)) {
      for (int c = 0; c < stmt->column_count(); ++c) all += stmt->text(c) + "|";
      all += "\n";
    }
  };
  {
    auto index = store.index.lock();
    add((*index)->db, "SELECT id, path, root, hash, source_kind FROM files ORDER BY id");
    add((*index)->db,
        "SELECT c.rowid, c.file, c.ord, c.label, c.anchor, c.line_start, c.line_end, hex(c.vec), t.text "
        "FROM chunks c JOIN chunks_fts t ON t.rowid = c.rowid ORDER BY c.rowid");
    add((*index)->db, "SELECT path, source_kind, merkle FROM roots ORDER BY path");
  }
  {
    auto timeline = store.timeline.lock();
    add(**timeline, "SELECT id, text, due_at, status FROM promises ORDER BY id");
    add(**timeline, "SELECT text, kind, ref, project FROM entities ORDER BY rowid");
    add(**timeline, "SELECT id, kind, text FROM events ORDER BY rowid");
  }
  return sha256(all).substr(0, 16);
}

struct TreeRun {
  double seconds = 0;
  double importer_cpu = 0;  // the importing thread's CPU seconds
  double process_cpu = 0;
  double waited = 0;  // seconds the process's threads waited for a core
  std::uint64_t files = 0;
  std::size_t texts = 0;
  std::string rows;
};

// One import of the tree: straight through import_source, or through the
// queue as the app runs it.
using ImportCall = std::function<Result<SourceStats>()>;

ImportCall direct_import(Store& store, const std::string& folder, std::size_t threads) {
  return [&store, folder, threads] {
    StageClock clock;
    return import_source(
        store, folder,
        [&](const ImportJob& job) {
          clock.note(job);
          return true;
        },
        ImportOptions{.threads = threads});
  };
}

ImportCall queued_import(const ImportQueue& queue, const std::string& folder) {
  return [&queue, folder]() -> Result<SourceStats> {
    if (auto st = queue.queue_import(folder); !st) return std::unexpected(st.error());
    return queue.import_with_retry(folder, queue.emitter());
  };
}

TreeRun import_tree(Store& store, const ImportCall& import, const char* label) {
  embedded = 0;
  auto start = Clock::now();
  const double importer_before = thread_cpu_seconds(), process_before = process_cpu_seconds();
  const auto waits_before = runqueue_waits();
  auto stats = import();
  TreeRun run{seconds_since(start),
              thread_cpu_seconds() - importer_before,
              process_cpu_seconds() - process_before,
              runqueue_wait_since(waits_before),
              0,
              embedded.load(),
              {}};
  if (!stats) {
    std::fprintf(stderr, "import: %s\n", stats.error().message.c_str());
    std::exit(1);
  }
  run.files = stats->files;
  run.rows = rows_digest(store);
  std::printf("%-34s %6.2f s  %8.0f files/s  (%llu files, %zu texts embedded, rows %s)\n   stages:", label, run.seconds,
              static_cast<double>(run.files) / run.seconds, static_cast<unsigned long long>(run.files), run.texts,
              run.rows.c_str());
  for (const auto& [stage, seconds] : stage_times) std::printf(" %s %.3f s", stage.c_str(), seconds);
  std::printf("\n   CPU: importing thread %.2f s, process %.2f s; threads waited %.2f s for a core\n", run.importer_cpu,
              run.process_cpu, run.waited);
  return run;
}

// Seconds one sha256sum process takes over the files the import lists.
double sha256sum_seconds(const std::string& folder) {
  std::vector<std::string> argv{"sha256sum", "--"};
  for (const auto& path : git_ls_files(folder)) argv.push_back(path.string());
  auto start = Clock::now();
  auto out = run_process(argv, {});
  const double s = seconds_since(start);
  if (!out || !out->ok()) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  std::printf("one sha256sum process              %6.2f s  %8.0f files/s\n", s,
              static_cast<double>(argv.size() - 2) / s);
  return s;
}

Result<std::shared_ptr<Store>> new_store(const fs::path& dir) {
  fs::create_directories(dir);
  return open_store(dir, model_slot());
}

struct TreeOptions {
  std::size_t threads = default_import_threads();
  int reimports = 5;
  bool pool_only = false;
  bool keep = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

int real_tree(const fs::path& base, const std::string& folder, const TreeOptions& options) {
  use_free_embedder();
  auto one = new_store(base / "one");
  auto pooled = new_store(base / "pooled");
  if (!one || !pooled) {
    std::fprintf(stderr, "open_store failed\n");
    return 1;
  }
  std::optional<ImportQueue> queue;
  make_timed_queue(queue, *pooled);
  std::printf("cores: %u, the queue's pool of %zu threads, direct imports' pool of %zu, %s\n",
              std::thread::hardware_concurrency(), default_import_threads(), options.threads, folder.c_str());
  const TreeRun peer = options.pool_only
                           ? TreeRun{}
                           : import_tree(**one, direct_import(**one, folder, 1), "first import, one thread (peer)");
  const TreeRun first = import_tree(**pooled, queued_import(*queue, folder), "first import, queue");
  // In turn: through the queue (the app's path: its lock, priority, registry
  // and the watch already running), straight through import_source, and one
  // sha256sum process over the same files.
  std::vector<double> rates, ratios, direct_rates, direct_ratios;
  std::size_t texts = 0;
  bool identical = true;
  for (int i = 0; i < options.reimports; ++i) {
    const TreeRun again = import_tree(**pooled, queued_import(*queue, folder), "unchanged re-import, queue");
    const TreeRun direct =
        import_tree(**pooled, direct_import(**pooled, folder, options.threads), "unchanged re-import, direct");
    const double sum = sha256sum_seconds(folder);
    rates.push_back(static_cast<double>(again.files) / again.seconds);
    ratios.push_back(sum / again.seconds);
    direct_rates.push_back(static_cast<double>(direct.files) / direct.seconds);
    direct_ratios.push_back(sum / direct.seconds);
    texts += again.texts + direct.texts;
    identical = identical && again.rows == first.rows && direct.rows == first.rows;
  }
  stop_watcher(folder);
  if (!options.pool_only) {
    std::printf(
        "first import: queue/one-thread rate %.2fx (goal >= 4x); rows %s; one thread's CPU / the queue's importing "
        "thread's CPU %.2fx (the rate's bound with free cores)\n",
        peer.seconds / first.seconds, peer.rows == first.rows ? "identical" : "DIFFER",
        peer.importer_cpu / first.importer_cpu);
  }
  std::printf(
      "unchanged re-import through the queue (median of %d): %.0f files/s (goal >= 20000), %.2fx one sha256sum "
      "process (goal >= 2x); directly %.0f files/s, %.2fx; %zu texts re-embedded, rows %s\n",
      options.reimports, median(rates), median(ratios), median(direct_rates), median(direct_ratios), texts,
      identical ? "identical" : "DIFFER");
  set_embedder_for_tests(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const fs::path base = fs::temp_directory_path() / ("korvel-import-bench-" + std::to_string(::getpid()));
  const fs::path tree = base / "tree", data = base / "data", home = base / "home";
  for (const auto& dir : {tree, data, home}) fs::create_directories(dir);
  ::setenv("KORVEL_DATA", data.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  if (argc > 2 && std::string(argv[1]) == "--tree") {
    TreeOptions options;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--pool-only" || arg == "--keep") {
        (arg == "--keep" ? options.keep : options.pool_only) = true;
        continue;
      }
      if (arg == "--threads" && i + 1 < argc) {
        options.threads = std::stoul(argv[++i]);
        continue;
      }
      if (arg == "--reimports" && i + 1 < argc) {
        options.reimports = std::max(1, std::stoi(argv[++i]));
        continue;
      }
      // Links are not followed by the import: a copy, named after the folder's path.
      std::string name = fs::absolute(argv[i]).relative_path().string();
      std::replace(name.begin(), name.end(), '/', '-');
      std::error_code ec;
      fs::copy(argv[i], tree / name, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
      if (ec) std::fprintf(stderr, "copy %s: %s (what was copied is used)\n", argv[i], ec.message().c_str());
    }
    const int status = real_tree(base, fs::canonical(tree).string(), options);
    if (options.keep) {
      std::printf("kept %s\n", base.c_str());
      return status;
    }
    std::error_code ec;
    fs::remove_all(base, ec);  // a leftover temporary folder is harmless
    return status;
  }
  for (int i = 0; i < kFiles; ++i) write_file_number(tree, i, "");
  const std::string root = fs::canonical(tree).string();
  use_free_embedder();
  auto opened = open_store(data, model_slot());
  if (!opened) {
    std::fprintf(stderr, "open_store: %s\n", opened.error().message.c_str());
    return 1;
  }
  make_timed_queue(imports, *opened);
  std::printf("cores: %u, %d files\n", std::thread::hardware_concurrency(), kFiles);
  import_once("first import (no embedding)", root);
  import_once("unchanged re-import", root);
  for (int i = 0; i < kFiles; i += 100) write_file_number(tree, i, "changed ");
  import_once("1% changed re-import", root);
  stop_watcher(root);
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg != "--imports-only") {
    std::printf("parts of a first import:\n");
    split(root, !arg.empty() ? fs::path(arg) : make_model(base));
  }
  set_embedder_for_tests(nullptr);
  std::error_code ec;
  fs::remove_all(base, ec);  // a leftover temporary folder is harmless
  return 0;
}
