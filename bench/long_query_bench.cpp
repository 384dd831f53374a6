// Long questions: what `korvel tool search` costs for a question that holds
// one word 1,000 to 8,000 times, and 1,000 or 8,000 different words, end to
// end (store opened read-only, the bge-shaped fixture model, one embedding).
// A cost linear in the question's length keeps the 8,000/1,000 ratio near 8
// or below. Then, in this process, how long the index lock (the one imports
// need) waits while such a search runs.
//   bench_long_query_bench [files] [runs]   (default 2,000 files, median of 3 runs)
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "fixture_model.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "search/ask_sources.h"
#include "sources/source_commands.h"
#include "word_tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "long_query_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word + " ";
  return out;
}

std::string distinct(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("word{} ", i);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path work = fs::temp_directory_path() / fmt::format("korvel-long-query-bench-{}", ::getpid());
  const fs::path home = work / "home", data = work / "data", tree = work / "tree";
  fs::create_directories(data);
  make_fixture_model("bge", home / ".cache/korvel/models/BAAI--bge-small-en-v1.5");
  make_word_tree(tree, files);
  ::setenv("KORVEL_DATA", data.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  korvel::set_embedder_for_tests([](const std::vector<std::string>& texts) {
    std::vector<korvel::Vector> out;
    for (const auto& t : texts) out.push_back(korvel::hash_embedding(t));
    return korvel::Result<std::vector<korvel::Vector>>(std::move(out));
  });
  const korvel::ImportQueue imports{korvel::StoreAccess(korvel::StoreMode::kReadWrite, korvel::model_slot())};
  auto imported = korvel::import_folder_now(imports, tree.string(), [] {});
  if (!imported) die("import: " + imported.error().message);
  const std::string korvel_bin =
      (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/korvel").string();
  const std::vector<std::pair<std::string, std::string>> env = {{"KORVEL_DATA", data.string()},
                                                                {"HOME", home.string()}};

  auto search_ms = [&](const std::string& question) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto t = Clock::now();
      const std::string args = korvel::dump_json(korvel::Json{{"query", question}});
      auto out = korvel::run_process({korvel_bin, "tool", "search", args}, {.env = env});
      if (!out || !out->ok()) die("tool search failed: " + (out ? out->err : out.error().message));
      times.push_back(ms_since(t));
    }
    return median(times);
  };
  std::printf("data: %d files imported (%s)\n", files, data.c_str());
  const double base = search_ms("parser budget");
  std::printf("`korvel tool search`, median of %d runs:\n  two words: %.0f ms\n", runs, base);
  double by_repeats[4] = {};
  const int repeats[4] = {1000, 2000, 4000, 8000};
  for (int i = 0; i < 4; ++i) {
    by_repeats[i] = search_ms(repeated("parser", repeats[i]));
    std::printf("  \"parser \" x %d: %.0f ms\n", repeats[i], by_repeats[i]);
  }
  const double distinct_1000 = search_ms(distinct(1000)), distinct_8000 = search_ms(distinct(8000));
  std::printf("  1,000 different words: %.0f ms\n  8,000 different words: %.0f ms\n", distinct_1000, distinct_8000);
  std::printf("ratio 8,000 / 1,000 repeats: %.2f (linear: <= 8)\n", by_repeats[3] / by_repeats[0]);
  std::printf("ratio 8,000 / 1,000 different words: %.2f (linear: <= 8)\n", distinct_8000 / distinct_1000);

  // The index lock while an 8,000-repeat search runs in this process: the
  // longest single wait to take it, as an import would.
  auto opened = imports.store_access().get();
  if (!opened) die("store: " + opened.error().message);
  std::atomic<bool> done{false};
  double longest_wait = 0, search_total = 0;
  std::thread searcher([&] {
    const auto t = Clock::now();
    auto hits = korvel::ask_sources(**opened, korvel::SourceQuery{repeated("parser", 8000), 8, std::nullopt});
    if (!hits) die("search: " + hits.error().message);
    search_total = ms_since(t);
    done = true;
  });
  while (!done) {
    const auto t = Clock::now();
    { auto index = (*opened)->index.lock(); }
    longest_wait = std::max(longest_wait, ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  searcher.join();
  std::printf("in process, \"parser \" x 8000: search %.0f ms, longest wait for the index lock %.1f ms\n", search_total,
              longest_wait);
  std::error_code ec;
  fs::remove_all(work, ec);  // a leftover temporary folder is harmless
  return 0;
}
