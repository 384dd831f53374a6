// A first import of real trees that nobody here wrote (by default Debian's
// /usr/include and /usr/share/doc) with the real embedding runner on a model
// of bge-small-en-v1.5's shape (random weights): files and chunks, chunks/s,
// useful (non-padding) tokens/s against the rate of uniform-length runs at
// the same thread count, the share of padding, peak RSS and the progress
// events seen. The runs are cut sorted by token length unless --input-order
// is given (the order before the length sort, for comparison).
//
//   bench_real_tree_bench [--input-order] [--model FOLDER] [--threads N] [FOLDER...]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture_model.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "local/store.h"
#include "local/tokenizer.h"
#include "local/onnx_runner.h"
#include "sources/import_queue.h"
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"
#include "sources/watcher.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size() + 1) / 1024.0;
  }
  return 0;
}

// The real runner, timed, with the tokens it ran counted: useful ones (the
// texts' own) and padded ones (what the runs' widths made of them).
class TimedEmbedder final : public TextEmbedder {
 public:
  TimedEmbedder(std::unique_ptr<TextEmbedder> runner, WordPieceTokenizer tokenizer, bool input_order)
      : runner_(std::move(runner)), tokenizer_(std::move(tokenizer)), input_order_(input_order) {}

  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override { return timed(texts, true); }
  Result<std::vector<Vector>> embed_by_length(const std::vector<std::string>& texts) override {
    return timed(texts, input_order_);
  }

  double seconds = 0;
  std::uint64_t texts = 0, useful = 0, padded = 0;
  std::vector<std::size_t> lengths;

 private:
  Result<std::vector<Vector>> timed(const std::vector<std::string>& batch, bool in_order) {
    std::vector<std::size_t> counts;
    for (const auto& text : batch) counts.push_back(tokenizer_.encode(text, kMaxTokens).size());
    lengths.insert(lengths.end(), counts.begin(), counts.end());
    std::vector<std::size_t> order = counts;
    if (!in_order) std::stable_sort(order.begin(), order.end());
    for (std::size_t first = 0; first < order.size(); first += kBatchSize) {
      std::size_t last = std::min(order.size(), first + kBatchSize);
      std::size_t width = *std::max_element(order.begin() + static_cast<std::ptrdiff_t>(first),
                                            order.begin() + static_cast<std::ptrdiff_t>(last));
      padded += width * (last - first);
      for (std::size_t k = first; k < last; ++k) useful += order[k];
    }
    texts += batch.size();
    auto start = Clock::now();
    auto out = in_order ? runner_->embed(batch) : runner_->embed_by_length(batch);
    seconds += seconds_since(start);
    return out;
  }

  std::unique_ptr<TextEmbedder> runner_;
  WordPieceTokenizer tokenizer_;
  bool input_order_;
};

// Tokens per second of runs of 256 texts that are all exactly `tokens` long.
double uniform_rate(const fs::path& model, int threads, std::size_t tokens) {
  auto runner = load_onnx_embedder(model, threads);
  if (!runner) return 0;
  std::string text;
  for (std::size_t i = 0; i + 2 < tokens; ++i) text += "api ";
  std::vector<std::string> batch(kBatchSize, text);
  (void)(*runner)->embed(batch);  // warm-up
  auto start = Clock::now();
  int runs = 0;
  while (seconds_since(start) < 5.0 || runs < 2) {
    if (!(*runner)->embed(batch)) return 0;
    ++runs;
  }
  return static_cast<double>(runs) * kBatchSize * static_cast<double>(tokens) / seconds_since(start);
}

std::string query_text(Db& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) return "?";
  return stmt->text(0);
}

}  // namespace

int main(int argc, char** argv) {
  switch_off_runtime_telemetry();  // before any thread starts
  bool input_order = false;
  int threads = kRunnerThreads;
  fs::path model;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--input-order") {
      input_order = true;
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      folders.push_back(arg);
    }
  }
  if (folders.empty()) folders = {"/usr/include", "/usr/share/doc"};
  const fs::path base = fs::temp_directory_path() / ("korvel-real-tree-bench-" + std::to_string(::getpid()));
  const fs::path data = base / "data", home = base / "home";
  for (const auto& dir : {data, home}) fs::create_directories(dir);
  ::setenv("KORVEL_DATA", data.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  if (model.empty()) model = make_fixture_model("bge", base / "bge");

  // The store's own slot (the example bank at opening) loads from the cache
  // below HOME: the same model there, so nothing is downloaded.
  const fs::path cached = home / ".cache/korvel/models/BAAI--bge-small-en-v1.5";
  fs::create_directories(cached / "onnx");
  fs::create_symlink(fs::absolute(model) / "onnx/model.onnx", cached / "onnx/model.onnx");
  fs::create_symlink(fs::absolute(model) / "tokenizer.json", cached / "tokenizer.json");
  // The PDF helper lives in bin/, beside the application, not beside this program.
  std::error_code self_ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
  set_pdf_helper_for_tests(self.parent_path().parent_path() / "bin" / "korvel-pdf-text");
  auto tokenizer = WordPieceTokenizer::load(model);
  auto opened = open_store(data, model_slot());
  if (!tokenizer || !opened) {
    std::fprintf(stderr, "cannot start: %s\n", (!tokenizer ? tokenizer.error() : opened.error()).message.c_str());
    return 1;
  }
  const ImportQueue imports{StoreAccess(*opened)};
  TimedEmbedder* timed = nullptr;
  auto slot = std::make_shared<EmbeddingModel>([&]() -> Result<std::unique_ptr<TextEmbedder>> {
    auto runner = load_onnx_embedder(model, threads);
    if (!runner) return std::unexpected(runner.error());
    auto made = std::make_unique<TimedEmbedder>(std::move(*runner), *tokenizer, input_order);
    timed = made.get();
    return std::unique_ptr<TextEmbedder>(std::move(made));
  });
  (*(*opened)->index.lock())->model = slot;

  std::printf("cores: %u, intra-op threads: %d, runs cut %s\n", std::thread::hardware_concurrency(), threads,
              input_order ? "in input order" : "by token length");
  std::atomic<std::uint64_t> events{0};
  std::uint64_t files = 0;
  auto start = Clock::now();
  for (const auto& folder : folders) {
    if (auto st = imports.queue_import(folder); !st) {
      std::fprintf(stderr, "queue_import %s: %s\n", folder.c_str(), st.error().message.c_str());
      return 1;
    }
    auto stats = imports.import_with_retry(folder, [&] { ++events; });
    if (!stats) {
      std::fprintf(stderr, "import %s: %s\n", folder.c_str(), stats.error().message.c_str());
      return 1;
    }
    files += stats->files;
    stop_watcher(fs::canonical(folder).string());
  }
  const double total = seconds_since(start);
  std::string chunks, embedded;
  {
    auto index = (*opened)->index.lock();
    chunks = query_text((*index)->db, "SELECT count(*) FROM chunks");
    embedded = query_text((*index)->db, "SELECT count(*) FROM chunks WHERE length(vec) > 0");
  }
  if (timed == nullptr) {
    std::fprintf(stderr, "nothing was embedded\n");
    return 1;
  }
  double mean = timed->texts ? static_cast<double>(timed->useful) / static_cast<double>(timed->texts) : 0;
  std::printf("files indexed: %llu, chunks: %s (embedded: %s), progress events: %llu\n",
              static_cast<unsigned long long>(files), chunks.c_str(), embedded.c_str(),
              static_cast<unsigned long long>(events.load()));
  std::printf("first import: %.1f s, %.1f chunks/s overall; embedding %.1f s, %.1f texts/s\n", total,
              std::atof(chunks.c_str()) / total, timed->seconds, static_cast<double>(timed->texts) / timed->seconds);
  std::printf(
      "tokens: %llu useful (mean %.1f a text), %llu run with padding (%.1f %% padding)\n",
      static_cast<unsigned long long>(timed->useful), mean, static_cast<unsigned long long>(timed->padded),
      timed->padded ? 100.0 * (1.0 - static_cast<double>(timed->useful) / static_cast<double>(timed->padded)) : 0.0);
  const double useful_rate = static_cast<double>(timed->useful) / timed->seconds;
  std::printf("useful tokens/s: %.0f\n", useful_rate);
  std::printf("peak RSS: %.0f MiB\n", status_mib("VmHWM:"));
  // The uniform-length rate at the mean length of the texts run, and the
  // length-weighted mix of uniform rates (attention costs grow with length).
  std::vector<std::size_t> buckets = {16, 32, 64, 128, 256};
  std::vector<double> rates;
  for (std::size_t b : buckets) rates.push_back(uniform_rate(model, threads, b));
  double weighted_seconds = 0;
  for (std::size_t length : timed->lengths) {
    std::size_t k = 0;
    while (k + 1 < buckets.size() && buckets[k] < length) ++k;
    weighted_seconds += static_cast<double>(length) / rates[k];
  }
  std::printf("uniform runs, tokens/s:");
  for (std::size_t k = 0; k < buckets.size(); ++k) std::printf(" %zu: %.0f", buckets[k], rates[k]);
  std::printf("\n");
  const double mixed_rate = static_cast<double>(timed->useful) / weighted_seconds;
  std::printf("uniform rate for this mix of lengths: %.0f tokens/s; useful rate is %.1f %% of it\n", mixed_rate,
              100.0 * useful_rate / mixed_rate);
  std::error_code ec;
  fs::remove_all(base, ec);  // a leftover temporary folder is harmless
  return 0;
}
