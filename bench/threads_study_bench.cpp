// Why more intra-op threads can run slower: one run of the bge-shaped model
// (256 texts of 128 tokens) with 4 and 8 intra-op threads, with ONNX
// Runtime's spin-waiting on (its default) and off, next to the cores this
// process may use and the machine's load. Spinning threads burn their core
// while they wait for the slowest one; when the machine is shared, a thread
// that loses its core holds every other one up.
//
//   bench_threads_study_bench MODEL_FOLDER [RUNS]
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "local/onnx_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string field;
  for (int i = 1; i <= 15 && in >> field; ++i) {
    static long utime = 0;
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) return static_cast<double>(utime + std::atol(field.c_str())) / 100.0;
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER [RUNS]\n", argv[0]);
    return 1;
  }
  const std::filesystem::path model = std::filesystem::path(argv[1]) / "onnx" / "model.onnx";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("cores usable: %d, load average (1 min): %.1f\n", CPU_COUNT(&set), load);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "threads-study");
  const std::int64_t rows = 256, width = 128;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows * width), 2000), mask(ids.size(), 1),
      types(ids.size(), 0);
  const std::array<std::int64_t, 2> shape{rows, width};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  for (int threads : {4, 8}) {
    for (bool spinning : {true, false}) {
      Ort::SessionOptions options;
      options.SetIntraOpNumThreads(threads);
      options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
      options.AddConfigEntry("session.intra_op.allow_spinning", spinning ? "1" : "0");
      Ort::Session session(env, model.c_str(), options);
      const char* inputs[] = {"input_ids", "attention_mask", "token_type_ids"};
      const char* output = "last_hidden_state";
      std::vector<Ort::Value> values;
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), 2));
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2));
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), types.size(), shape.data(), 2));
      (void)session.Run(Ort::RunOptions{nullptr}, inputs, values.data(), 3, &output, 1);  // warm-up
      std::vector<double> wall;
      double cpu_start = cpu_seconds();
      for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        (void)session.Run(Ort::RunOptions{nullptr}, inputs, values.data(), 3, &output, 1);
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
      double cpu = (cpu_seconds() - cpu_start) / runs;
      std::printf("%d threads, spinning %-3s: median %.2f s a run (min %.2f, max %.2f), %.1f CPU-s a run\n", threads,
                  spinning ? "on" : "off", median(wall), *std::min_element(wall.begin(), wall.end()),
                  *std::max_element(wall.begin(), wall.end()), cpu);
    }
  }
  return 0;
}
