// Embedding throughput on a model of bge-small-en-v1.5's shape with random
// weights (made by tests/local/fixtures/make_models.py), and the time to open
// the store with 0, 100 and 1,000 stored corrections.
//
//   bench_embedding_bench [model folder]
// Without a folder the model is generated into a temporary folder first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fixture_model.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "local/store.h"
#include "local/onnx_runner.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path make_model(const fs::path& root) { return make_fixture_model("bge", root / "bge"); }

// 256 texts of exactly `tokens` tokens each ([CLS] and [SEP] included).
std::vector<std::string> batch_of(std::size_t tokens) {
  const char* words[] = {"the", "api", "is", "down", "data", "export", "billing", "plan", "team", "hello"};
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < 256; ++t) {
    std::string text;
    for (std::size_t w = 0; w + 2 < tokens; ++w) text += std::string(words[(w + t) % 10]) + " ";
    texts.push_back(text);
  }
  return texts;
}

void throughput(const fs::path& model, int threads, const char* label) {
  auto embedder = load_onnx_embedder(model, threads);
  if (!embedder) {
    std::fprintf(stderr, "%s\n", embedder.error().message.c_str());
    std::exit(1);
  }
  for (std::size_t tokens : {16u, 64u, 256u}) {
    auto texts = batch_of(tokens);
    (void)(*embedder)->embed(texts);  // warm-up
    int runs = tokens == 256 ? 2 : 4;
    auto start = Clock::now();
    for (int r = 0; r < runs; ++r) (void)(*embedder)->embed(texts);
    double s = seconds_since(start) / runs;
    std::printf("embed %-10s batch 256 x %3zu tokens: %8.3f s/batch  %9.0f tokens/s\n", label, tokens, s,
                256.0 * static_cast<double>(tokens) / s);
  }
}

void store_open(const fs::path& model, const fs::path& root) {
  // The store loads the model from the cache folder below HOME.
  fs::path home = root / "home";
  fs::path cached = home / ".cache/korvel/models/BAAI--bge-small-en-v1.5";
  fs::create_directories(cached / "onnx");
  fs::create_symlink(model / "onnx/model.onnx", cached / "onnx/model.onnx");
  fs::create_symlink(model / "tokenizer.json", cached / "tokenizer.json");
  ::setenv("HOME", home.c_str(), 1);
  // Load the model once so the figures below are the opening itself.
  (void)embed_one(*model_slot(), "", "warm up");
  for (int corrections : {0, 100, 1000}) {
    fs::path data = root / ("data" + std::to_string(corrections));
    fs::create_directories(data);
    auto first = open_store(data, model_slot());  // creates the schema
    if (!first) {
      std::fprintf(stderr, "open_store: %s\n", first.error().message.c_str());
      std::exit(1);
    }
    {
      auto db = (*first)->timeline.lock();
      for (int i = 0; i < corrections; ++i)
        (void)(*db)->execute(
            "INSERT INTO examples (text, speaker, kind, added_at) VALUES (?1, 'them', 'claim', datetime('now'))",
            "stored correction number " + std::to_string(i));
    }
    first->reset();
    auto start = Clock::now();
    auto opened = open_store(data, model_slot());
    double s = seconds_since(start);
    std::printf("store open with %4d corrections: %.2f s%s\n", corrections, s, opened ? "" : " (failed)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  fs::path root = fs::temp_directory_path() / ("korvel-embedding-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  if (argc == 4 && std::string(argv[1]) == "--make-model") {  // only write a model: KIND FOLDER
    make_fixture_model(argv[2], argv[3]);
    return 0;
  }
  fs::path model = argc > 1 ? fs::path(argv[1]) : make_model(root);
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  throughput(model, kRunnerThreads, "4 threads");
  throughput(model, 0, "all cores");
  store_open(model, root);
  std::error_code ec;
  fs::remove_all(root, ec);  // a leftover temporary folder is harmless
  return 0;
}
