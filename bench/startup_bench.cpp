// The desktop start over an indexed folder of 10,000 unchanged files, without
// and with the start's re-read of every finished root (read_finished_roots_again):
// the time until the commands the panel calls first answer, the worst answer
// time while the re-read runs, when the start's work has ended, the CPU the
// start took, the resident memory once idle and at its peak, the freed heap
// the C library still holds once idle, and whether the embedding model was
// loaded. Both kinds of start run in turn, in child
// processes of their own, over the same data directory, in one run; the
// machine's load is printed beside them.
//
//   bench_startup_bench [rounds]      (default 2)
//
// The folder is indexed once with a hash stand-in model; the starts open the
// store as the application does, with the process's model slot over a model
// of bge-small-en-v1.5's shape (random weights, tests/local/fixtures), so a
// start that loaded the model would show its memory.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_part/commands.h"
#include "base/command_table.h"
#include "child_run.h"
#include "fixture_model.h"
#include "local/embedding.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "sources/import_queue.h"
#include "sources/startup.h"

namespace fs = std::filesystem;
using namespace korvel;
using namespace korvel::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotes = 6000, kCode = 4000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 6,000 notes and 4,000 code files in 100 folders.
void make_tree(const fs::path& folder) {
  for (int i = 0; i < kNotes; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\n\nWe talked about topic " + std::to_string(i % 97) +
                       " and the plan for week " + std::to_string(i % 52) + ".\n\n## Details\n\n";
    for (int k = 0; k < 8; ++k) text += "Line " + std::to_string(k) + " of the details, with a few more words.\n";
    write(folder / ("notes" + std::to_string(i % 60)) / ("note-" + std::to_string(i) + ".md"), text);
  }
  for (int i = 0; i < kCode; ++i) {
    std::string text;
    for (int k = 0; k < 12; ++k) {
      text +=
          "def f" + std::to_string(i) + "_" + std::to_string(k) + "(x):\n    return x + " + std::to_string(k) + "\n\n";
    }
    write(folder / ("src" + std::to_string(i % 40)) / ("mod_" + std::to_string(i) + ".py"), text);
  }
}

// --- children ---

// Indexes `folder` into the store of KORVEL_DATA with hash vectors.
int child_index(const fs::path& folder) {
  auto model = std::make_shared<EmbeddingModel>([]() -> Result<std::unique_ptr<TextEmbedder>> {
    struct Hashing : TextEmbedder {
      Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override {
        std::vector<Vector> out;
        for (const auto& text : texts) out.push_back(hash_embedding(text));
        return out;
      }
    };
    return std::make_unique<Hashing>();
  });
  const ImportQueue queue(StoreAccess(StoreMode::kReadWrite, model));
  if (auto st = queue.queue_import(folder.string()); !st) die(st.error().message);
  auto stats = queue.import_with_retry(folder.string(), [] {});
  if (!stats) die("import: " + stats.error().message);
  std::printf("%llu\n", static_cast<unsigned long long>(stats->files));
  return 0;
}

// Calls the commands the panel reads first and answers how long they took
// (ms); dies when one fails.
double panel_calls(const CommandTable& table) {
  const auto start = Clock::now();
  for (const char* name : {"sources_list", "stats", "index_jobs"}) {
    auto answer = table.call(name).get();
    if (!answer) die(std::string(name) + ": " + answer.error().message);
  }
  return ms_since(start);
}

// One start over KORVEL_DATA: "before" (open_sources alone, the start without
// its re-read) or "after" (bring_up_sources). Prints: first answer (ms), worst
// answer during the start's work (ms), the start's work done (ms), CPU (s),
// idle RSS (MB), peak RSS (MB), freed heap the C library still holds once
// idle (MB), model loaded (0/1).
int child_start(const std::string& kind) {
  const auto start = Clock::now();
  const ImportQueue queue(StoreAccess(StoreMode::kReadWrite, model_slot()));
  CommandTable table;
  if (auto st = register_all_commands(table, queue); !st) die(st.error().message);
  std::promise<void> up_done;
  auto up = up_done.get_future();
  std::thread bring_up([&] {
    if (kind == "after") {
      if (!bring_up_sources(queue)) die("the store did not open");
    } else if (!open_sources(queue)) {
      die("the store did not open");
    }
    up_done.set_value();
  });
  (void)panel_calls(table);  // waits for the store to open
  const double first_at = ms_since(start);
  double worst = 0;
  for (;;) {
    const bool started = up.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    if (started && queue.jobs_snapshot().empty()) break;
    worst = std::max(worst, panel_calls(table));
  }
  const double done_at = ms_since(start);
  bring_up.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // idle
  std::printf("%.0f %.0f %.0f %.2f %.1f %.1f %.1f %d\n", first_at, worst, done_at, cpu_seconds(), status_mb("VmRSS"),
              status_mb("VmHWM"), static_cast<double>(::mallinfo2().fordblks) / 1e6, model_slot()->loaded() ? 1 : 0);
  return 0;
}

// --- the parent ---

// This program again as a child, with `env` added: what it printed.
std::string run_self(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv = {self_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, env, std::chrono::minutes(30)).out;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  if (argc >= 3 && std::string(argv[1]) == "--index") return child_index(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--start") return child_start(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;

  const fs::path root = fs::temp_directory_path() / ("korvel-startup-bench-" + std::to_string(::getpid()));
  const fs::path home = root / "home", data = root / "data", folder = root / "tree";
  fs::create_directories(home);
  fs::create_directories(data);
  place_model(make_fixture_model("bge", root / "bge"), home);
  make_tree(folder);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()}, {"KORVEL_DATA", data.string()}, {"XDG_DATA_HOME", (home / ".local/share").string()}};
  std::printf("indexed %s files (hash vectors)\n", run_self({"--index", folder.string()}, env).c_str());
  (void)run_self({"--start", "before"}, env);  // the example bank's vectors are kept from here on

  std::printf("load before: %s\n", load_average().c_str());
  std::printf("%-7s %12s %12s %12s %8s %9s %9s %9s %7s\n", "start", "answer ms", "worst ms", "work ms", "cpu s",
              "idle MB", "peak MB", "free MB", "model");
  for (int round = 0; round < rounds; ++round) {
    for (const char* kind : {"before", "after"}) {
      double first = 0, worst = 0, done = 0, cpu = 0, rss = 0, peak = 0, free_heap = 0;
      int loaded = 0;
      const std::string out = run_self({"--start", kind}, env);
      if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf %lf %d", &first, &worst, &done, &cpu, &rss, &peak,
                      &free_heap, &loaded) != 8) {
        die("child said: " + out);
      }
      std::printf("%-7s %12.0f %12.0f %12.0f %8.2f %9.1f %9.1f %9.1f %7s\n", kind, first, worst, done, cpu, rss, peak,
                  free_heap, loaded ? "loaded" : "no");
    }
  }
  std::printf("load after: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
