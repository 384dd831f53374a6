// Whether the runner's pool of intra-op threads can do more without changing
// a vector: the same texts run one batch after another (as the product runs
// them), and two batches at once on the one session (sharing its 4-thread
// pool), with the vectors of both compared bit for bit; the rate of a
// session with a thread per core beside them. Model: bge-small-en-v1.5's
// shape with random weights (tests/local/fixtures/make_models.py).
//
//   bench_runner_pool_bench [model folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture_model.h"
#include "local/onnx_runner.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// 2 batches of 256 texts of a realistic mix of lengths (8 to 256 tokens).
std::vector<std::string> texts() {
  const char* words[] = {"the", "api", "is", "down", "data", "export", "billing", "plan", "team", "hello"};
  std::vector<std::string> out;
  for (std::size_t t = 0; t < 512; ++t) {
    std::string text;
    const std::size_t length = 6 + (t * 97) % 250;
    for (std::size_t w = 0; w < length; ++w) text += std::string(words[(w + t) % 10]) + " ";
    out.push_back(text);
  }
  return out;
}

std::unique_ptr<TextEmbedder> load(const fs::path& model, int threads) {
  auto runner = load_onnx_embedder(model, RunnerOptions{.threads = threads});
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().message.c_str());
    std::exit(1);
  }
  return std::move(*runner);
}

std::vector<Vector> embed(TextEmbedder& runner, const std::vector<std::string>& texts) {
  auto out = runner.embed(texts);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    std::exit(1);
  }
  return *out;
}

}  // namespace

int main(int argc, char** argv) {
  switch_off_runtime_telemetry();  // before any thread starts
  fs::path root = fs::temp_directory_path() / ("korvel-pool-bench-" + std::to_string(::getpid()));
  fs::path model = argc > 1 ? fs::path(argv[1]) : make_fixture_model("bge", root / "bge");
  const auto all = texts();
  const std::vector<std::string> first(all.begin(), all.begin() + 256), second(all.begin() + 256, all.end());
  auto runner = load(model, kRunnerThreads);
  (void)embed(*runner, first);  // warm-up

  for (int round = 0; round < 2; ++round) {
    auto start = Clock::now();
    auto one_after_another = embed(*runner, all);
    const double sequential = seconds_since(start);

    std::vector<Vector> a, b;
    start = Clock::now();
    std::thread other([&] { b = embed(*runner, second); });
    a = embed(*runner, first);
    other.join();
    const double together = seconds_since(start);
    a.insert(a.end(), b.begin(), b.end());
    std::printf("4 threads, one batch at a time: %6.2f s;  two batches at once: %6.2f s  (%.2fx)  vectors %s\n",
                sequential, together, sequential / together, a == one_after_another ? "bit-identical" : "DIFFERENT");
  }
  auto wide = load(model, 0);
  (void)embed(*wide, first);
  auto start = Clock::now();
  (void)embed(*wide, all);
  std::printf("a thread per core (%u), one batch at a time: %6.2f s\n", std::thread::hardware_concurrency(),
              seconds_since(start));
  std::error_code ec;
  fs::remove_all(root, ec);  // a leftover temporary folder is harmless
  return 0;
}
