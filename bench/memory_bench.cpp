// Memory and speed of the embedding side, and the cold start of `korvel tool
// search`, against the limits the product holds to:
//   - embedding throughput at least that of the runner before its memory was
//     capped (whole batches of 256 texts, the runtime's arena kept): both
//     runners in one process, run in turn on 256 texts of 120 words;
//   - importing a folder with a 255 KB Markdown changelog (311 sections) and
//     a 40-page PDF: peak RSS <= 800 MB, <= 400 MB once the import has ended;
//   - a freshly opened store (no source added): RSS <= 300 MB, also on the
//     first start, which embeds the example bank; the time to a ready store
//     with 0 and 1,000 stored corrections, the first start's beside the old
//     runner's;
//   - cold `korvel tool search`: <= 1.0 s of CPU, beside the store's size.
// Each figure but the throughput is measured in a child process of its own
// (peak RSS is a process's high-water mark), on a model of
// bge-small-en-v1.5's shape with random weights
// (tests/local/fixtures/make_models.py): the same work and memory as the
// real model.
//
//   bench_memory_bench [model folder [another korvel]]
// With MEMORY_BENCH_ONLY=tool only the cold searches and what they need run.
// With another `korvel` (an earlier build), its cold `tool search` is timed
// on the same data too, in turn with this build's, from a copy of the model
// of its own, and the medians' ratio printed. The import and the first start are also run with the
// old runner through the embedding seam, for the comparison; with
// MEMORY_BENCH_PER_TENSOR=1 the import also runs with the runner that keeps
// no arena (each tensor its own allocation), as it was before the arena came
// back.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.h"
#include "fixture_model.h"
#include "base/file.h"
#include "base/json.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "sources/folder_import.h"
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"
#include "support/pdf_writer.h"

namespace fs = std::filesystem;
using namespace korvel;
using namespace korvel::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kImportPeakLimitMb = 800, kAfterImportLimitMb = 400, kIdleLimitMb = 300, kToolCpuLimitS = 1.0;

// The runners compared: the product's, and those it replaced.
RunnerOptions runner_options(const std::string& name) {
  if (name == "old")
    return {.run_tokens = kBatchSize * kMaxTokens, .memory = RunMemory::kArena, .spin = Spinning::kAlways};
  if (name == "per-tensor") return {.memory = RunMemory::kPerTensor, .spin = Spinning::kAlways};
  return {};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A changelog of 311 sections, about 255 KB, as a long-lived project keeps.
std::string changelog() {
  const char* words[] = {"importer", "search", "vector", "release", "fixed",   "crash",    "when",    "the",
                         "index",    "was",    "empty",  "added",   "support", "for",      "folders", "with",
                         "symbolic", "links",  "faster", "startup", "memory",  "customer", "reported"};
  std::string out = "# Changelog\n\n";
  unsigned state = 37;
  for (int section = 0; section < 311; ++section) {
    out += "## " + std::to_string(section / 20) + "." + std::to_string(section % 20) + ".0\n\n";
    for (int item = 0; item < 7; ++item) {
      out += "- ";
      for (int w = 0; w < 17; ++w) {
        state = state * 1103515245u + 12345u;
        out += std::string(words[(state >> 16) % 23]) + " ";
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// 40 pages of about 40 lines of text each.
std::string manual_pdf() {
  std::vector<std::string> pages;
  for (int page = 0; page < 40; ++page) {
    std::string stream = "BT /F1 10 Tf 72 740 Td 14 TL";
    for (int line = 0; line < 40; ++line)
      stream += " (Page " + std::to_string(page + 1) + " line " + std::to_string(line) +
                ": the customer data export runs nightly and the billing plan covers each team member) Tj T*";
    pages.push_back(stream + " ET");
  }
  return testing::pdf_document(pages);
}

// A copy of the model's files in `folder`, which has no kept graph yet.
fs::path fresh_model_copy(const fs::path& model, const fs::path& folder) {
  fs::create_directories(folder / "onnx");
  fs::copy_file(model / "onnx/model.onnx", folder / "onnx/model.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(model / "tokenizer.json", folder / "tokenizer.json", fs::copy_options::overwrite_existing);
  return folder;
}

// Every embedding of the process through `runner` (see runner_options),
// loaded from `model` on the first call as the product's slot loads.
void embed_through(const fs::path& model, const std::string& runner) {
  static std::unique_ptr<TextEmbedder> loaded;
  set_embedder_for_tests([model, runner](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    if (!loaded) {
      auto made = load_onnx_embedder(model, runner_options(runner));
      if (!made) die(made.error().message);
      loaded = std::move(*made);
    }
    return loaded->embed_by_length(texts);
  });
}

// --- children ---

// Opens the store of `data` and prints the open time and the RSS after it;
// with a runner and a model folder, embeds through that runner instead of
// the product's.
int child_open(const fs::path& data, const std::string& runner, const fs::path& model) {
  if (!runner.empty()) embed_through(model, runner);
  auto start = Clock::now();
  auto opened = open_store(data, model_slot());
  if (!opened) die("open_store: " + opened.error().message);
  std::printf("%.3f %.1f %d\n", seconds_since(start), status_mb("VmRSS"),
              (*opened)->index.lock_anyway()->model->loaded());
  return 0;
}

// Imports `folder` into the store of `data`, with the product's runner
// ("new") or another one (see runner_options) through the seam.
int child_import(const fs::path& data, const fs::path& folder, const fs::path& model, const std::string& runner) {
  set_pdf_helper_for_tests(self_path().parent_path().parent_path() / "bin" / "korvel-pdf-text");
  if (runner != "new") embed_through(model, runner);
  auto opened = open_store(data, model_slot());
  if (!opened) die("open_store: " + opened.error().message);
  const double before = status_mb("VmRSS");
  std::fprintf(stderr, "peak before import %.1f\n", status_mb("VmHWM"));
  const auto start = Clock::now();
  auto stats = import_source(**opened, folder.string(), [](const ImportJob& job) {
    if (std::getenv("MEMORY_TRACE"))
      std::fprintf(stderr, "%s hwm %.0f rss %.0f\n", std::string(import_stage_name(job.stage)).c_str(),
                   status_mb("VmHWM"), status_mb("VmRSS"));
    return true;
  });
  if (!stats) die("import: " + stats.error().message);
  std::printf("%.1f %.1f %.1f %llu %.2f\n", before, status_mb("VmHWM"), status_mb("VmRSS"),
              static_cast<unsigned long long>(stats->files), seconds_since(start));
  return 0;
}

// 256 texts of 120 words, as a long note's sections are.
std::vector<std::string> long_texts() {
  const char* words[] = {"customer", "billing", "plan", "the",    "export",  "runs",   "nightly", "and",
                         "covers",   "each",    "team", "member", "release", "search", "vector",  "index"};
  std::vector<std::string> texts;
  unsigned state = 11;
  for (int t = 0; t < 256; ++t) {
    std::string text;
    for (int w = 0; w < 120; ++w) {
      state = state * 1103515245u + 12345u;
      text += std::string(words[(state >> 16) % 16]) + " ";
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

struct Usage {
  double wall = 0, user = 0, sys = 0;
};

Usage usage_now() {
  struct rusage r {};
  ::getrusage(RUSAGE_SELF, &r);
  return {std::chrono::duration<double>(Clock::now().time_since_epoch()).count(), seconds_of(r.ru_utime),
          seconds_of(r.ru_stime)};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The product's runner and the old one (and the one that kept no arena) in
// one process, each embedding the same 256 texts in turn, `rounds` times.
int child_throughput(const fs::path& model, int rounds) {
  struct Runner {
    std::string name;
    std::unique_ptr<TextEmbedder> embedder;
    std::vector<double> wall, user, sys;
    std::vector<Vector> vectors;
  };
  std::vector<Runner> runners;
  for (const char* name : {"new", "old", "per-tensor"}) {
    auto loaded = load_onnx_embedder(model, runner_options(name));
    if (!loaded) die(loaded.error().message);
    runners.push_back(Runner{name, std::move(*loaded), {}, {}, {}, {}});
  }
  const auto texts = long_texts();
  for (auto& runner : runners) (void)runner.embedder->embed_by_length({texts[0], texts[1]});  // warm-up
  for (int round = 0; round < rounds; ++round) {
    std::printf("embedding 256 texts of 120 words, round %d:", round + 1);
    for (auto& runner : runners) {
      const Usage before = usage_now();
      auto vectors = runner.embedder->embed_by_length(texts);
      const Usage after = usage_now();
      if (!vectors) die(vectors.error().message);
      runner.vectors = std::move(*vectors);
      runner.wall.push_back(after.wall - before.wall);
      runner.user.push_back(after.user - before.user);
      runner.sys.push_back(after.sys - before.sys);
      std::printf(" %s %.2f s (user %.2f, sys %.2f);", runner.name.c_str(), runner.wall.back(), runner.user.back(),
                  runner.sys.back());
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  const double product = median_of(runners[0].wall), old = median_of(runners[1].wall),
               per_tensor = median_of(runners[2].wall);
  std::printf(
      "embedding throughput (medians): product's runner %.2f s, old %.2f s, per tensor %.2f s; product / old %.2fx "
      "(goal >= 1.0), product / per tensor %.2fx; vectors %s\n",
      product, old, per_tensor, old / product, per_tensor / product,
      runners[0].vectors == runners[1].vectors && runners[0].vectors == runners[2].vectors ? "identical" : "DIFFER");
  return 0;
}

// --- the parent ---

const char* verdict(bool ok) { return ok ? "within" : "OVER"; }

// "<files> files, <chunks> chunks, index.sqlite <MB> MB" of the store in `data`.
std::string describe_store(const fs::path& data) {
  auto db = Db::open((data / "index.sqlite").string(), OpenMode::kReadOnly);
  long long files = -1, chunks = -1;
  if (db) {
    if (auto stmt = db->prepare("SELECT (SELECT count(*) FROM files), (SELECT count(*) FROM chunks)");
        stmt && stmt->step().value_or(false)) {
      files = stmt->int64(0);
      chunks = stmt->int64(1);
    }
  }
  std::error_code ec;
  const auto bytes = fs::file_size(data / "index.sqlite", ec);
  return fmt::format("{} files, {} chunks, index.sqlite {:.1f} MB", files, chunks,
                     ec ? 0.0 : static_cast<double>(bytes) / 1e6);
}

// "<MB> MB on disk in <n> files (<MB> MB of file sizes)" of the model cache
// below `home`: what the blocks take, holes not counted.
std::string describe_cache(const fs::path& home) {
  std::uintmax_t blocks = 0, sizes = 0, files = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home / ".cache/korvel/models", ec)) {
    struct stat st {};
    if (!entry.is_regular_file(ec) || ::stat(entry.path().c_str(), &st) != 0) continue;
    blocks += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    sizes += static_cast<std::uintmax_t>(st.st_size);
    ++files;
  }
  return fmt::format("{:.1f} MB on disk in {} files ({:.1f} MB of file sizes)", static_cast<double>(blocks) / 1e6,
                     files, static_cast<double>(sizes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const std::string self = self_path().string();
  if (argc >= 3 && std::string(argv[1]) == "--open")
    return child_open(argv[2], argc >= 5 ? argv[3] : "", argc >= 5 ? argv[4] : "");
  if (argc >= 4 && std::string(argv[1]) == "--throughput") return child_throughput(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::string(argv[1]) == "--make-folder") {  // only write the folder imported
    write(fs::path(argv[2]) / "CHANGELOG.md", changelog());
    write(fs::path(argv[2]) / "manual.pdf", manual_pdf());
    return 0;
  }
  if (argc >= 6 && std::string(argv[1]) == "--import") return child_import(argv[2], argv[3], argv[4], argv[5]);

  fs::path root = fs::temp_directory_path() / ("korvel-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  fs::path model = argc > 1 ? fs::path(argv[1]) : make_fixture_model("bge", root / "bge");
  const fs::path home = root / "home", folder = root / "folder";
  place_model(model, home);
  const std::string text = changelog(), pdf = manual_pdf();
  write(folder / "CHANGELOG.md", text);
  write(folder / "manual.pdf", pdf);
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", home.string()},
                                                                {"ORT_DISABLE_TELEMETRY", "1"}};
  // Reading tokenizer.json (a 30,522-member object): our JSON against the
  // library's plain ordered object, which searches its members on every insert.
  if (auto tokenizer = read_file(model / "tokenizer.json")) {
    auto start = Clock::now();
    auto ours = parse_json(*tokenizer);
    const double ours_s = seconds_since(start);
    start = Clock::now();
    auto plain = nlohmann::ordered_json::parse(*tokenizer);
    const double plain_s = seconds_since(start);
    std::printf("tokenizer.json read: %.3f s, the plain ordered object %.3f s (%.3fx), %zu and %zu members\n", ours_s,
                plain_s, ours_s / plain_s, ours ? ours->at("model").at("vocab").size() : 0,
                plain["model"]["vocab"].size());
  }
  std::printf("folder: CHANGELOG.md %.0f KB, manual.pdf 40 pages (%.0f KB)\n", text.size() / 1e3, pdf.size() / 1e3);

  // MEMORY_BENCH_ONLY=tool: only the import the searches need, then the cold
  // searches, the cache on disk and the builds in one home.
  const char* only = std::getenv("MEMORY_BENCH_ONLY");
  const bool only_tool = only != nullptr && std::string(only) == "tool";
  if (!only_tool) {
    // Throughput of the product's runner against the old one, in one process.
    std::fputs(run_child({self, "--throughput", model.string(), "3"}, env).out.c_str(), stdout);
    std::fflush(stdout);

    // Store opening: the first one computes and keeps the bank's vectors.
    double first_start_s = 0;
    for (const char* corrections : {"0", "1000"}) {
      const fs::path data = root / ("open-" + std::string(corrections));
      fs::create_directories(data);
      if (std::string(corrections) != "0") {
        (void)run_child({self, "--open", data.string()}, env);  // creates the schema
        auto db = Db::open((data / "korvel.sqlite").string());
        if (!db) die(db.error().message);
        for (int i = 0; i < 1000; ++i)
          (void)db->execute(
              "INSERT INTO examples (text, speaker, kind, added_at) VALUES (?1, 'them', 'claim', datetime('now'))",
              "stored correction number " + std::to_string(i));
      }
      for (const char* which : {"first", "next"}) {
        auto open = run_child({self, "--open", data.string()}, env);
        double secs = 0, rss = 0;
        int loaded = 0;
        std::sscanf(open.out.c_str(), "%lf %lf %d", &secs, &rss, &loaded);
        if (first_start_s == 0) first_start_s = secs;
        std::printf("store open, %4s corrections, %-5s: %6.2f s, RSS after %6.1f MB (%.2f of %.0f MB: %s), model %s\n",
                    corrections, which, secs, rss, rss / kIdleLimitMb, kIdleLimitMb, verdict(rss <= kIdleLimitMb),
                    loaded ? "loaded" : "not loaded");
        std::fflush(stdout);
      }
    }
    {
      // The first start again, embedding the bank with the old runner (a model
      // of its own, so that it too makes its optimised graph first).
      const fs::path data = root / "open-old";
      fs::create_directories(data);
      const fs::path copy = fresh_model_copy(model, root / "bge-old");
      auto open = run_child({self, "--open", data.string(), "old", copy.string()}, env);
      double secs = 0, rss = 0;
      std::sscanf(open.out.c_str(), "%lf %lf", &secs, &rss);
      std::printf("first start to a ready store: %.2f s with the product's runner, %.2f s with the old one (%.2fx)\n",
                  first_start_s, secs, secs / first_start_s);
    }
  }

  // The import, with the runner as it is and as it was.
  std::vector<std::string> import_runners = {"new"};
  if (!only_tool) import_runners.push_back("old");
  if (const char* more = std::getenv("MEMORY_BENCH_PER_TENSOR"); more != nullptr && std::string(more) == "1")
    import_runners.push_back("per-tensor");
  for (const auto& runner : import_runners) {
    const fs::path data = root / ("import-" + std::string(runner));
    fs::create_directories(data);
    auto import = run_child({self, "--import", data.string(), folder.string(), model.string(), runner}, env);
    double before = 0, peak = 0, after = 0, secs = 0;
    unsigned long long files = 0;
    std::sscanf(import.out.c_str(), "%lf %lf %lf %llu %lf", &before, &peak, &after, &files, &secs);
    std::printf(
        "import (%s runner), %llu files in %.1f s: RSS before %6.1f MB, peak %6.1f MB (%.2f of %.0f: %s), after "
        "%6.1f MB (%.2f of %.0f: %s)\n",
        runner.c_str(), files, secs, before, peak, peak / kImportPeakLimitMb, kImportPeakLimitMb,
        verdict(peak <= kImportPeakLimitMb), after, after / kAfterImportLimitMb, kAfterImportLimitMb,
        verdict(after <= kAfterImportLimitMb));
    std::fflush(stdout);
  }

  // Cold `korvel tool search` over the imported store, the builds in turn.
  // Each build has a copy of the model of its own (builds may keep its
  // optimised graph differently): two untimed runs first keep the graph and,
  // once the files have settled (2 s), their digests; the later ones start
  // from them.
  struct Program {
    std::string label;
    fs::path path, home;
  };
  std::vector<Program> programs = {
      {"this build", fs::path(self).parent_path().parent_path() / "bin" / "korvel", home}};  // build/bench -> build/bin
  if (argc > 2) {
    programs.push_back({"other build", argv[2], root / "home-other"});
    place_model(model, programs.back().home);
  }
  const fs::path data = root / "import-new";
  const std::string store_size = describe_store(data);
  auto search = [&](const Program& program) {
    return run_child({program.path.string(), "tool", "search", R"({"query":"customer billing plan"})"},
                     {{"HOME", program.home.string()}, {"KORVEL_DATA", data.string()}});
  };
  for (int warm = 0; warm < 2; ++warm) {
    for (const auto& program : programs) (void)search(program);
    if (warm == 0) ::sleep(3);
  }
  std::vector<std::vector<double>> cpu(programs.size());
  for (int run = 0; run < 3; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const auto tool = search(programs[p]);
      cpu[p].push_back(tool.cpu_s);
      std::printf("cold tool search (%s), run %d: %.2f s CPU (%.2f of %.1f s: %s), store %s\n",
                  programs[p].label.c_str(), run + 1, tool.cpu_s, tool.cpu_s / kToolCpuLimitS, kToolCpuLimitS,
                  verdict(tool.cpu_s <= kToolCpuLimitS), store_size.c_str());
    }
  }
  if (programs.size() > 1) {
    for (auto& runs : cpu) std::sort(runs.begin(), runs.end());
    std::printf("cold tool search CPU, medians: this build %.2f s, other build %.2f s (%.2fx)\n", cpu[0][1], cpu[1][1],
                cpu[0][1] / cpu[1][1]);
  }
  for (const auto& program : programs)
    std::printf("model cache on disk (%s): %s\n", program.label.c_str(), describe_cache(program.home).c_str());
  if (programs.size() > 1) {
    // Both builds from one home, in turn, as after an upgrade beside the old
    // build and a rollback: the first start of each after the other's.
    const fs::path shared = root / "home-shared";
    place_model(model, shared);
    for (int start = 0; start < 6; ++start) {
      const auto& program = programs[static_cast<std::size_t>(start % 2 == 0 ? 1 : 0)];  // the other build first
      const auto tool = run_child({program.path.string(), "tool", "search", R"({"query":"customer billing plan"})"},
                                  {{"HOME", shared.string()}, {"KORVEL_DATA", data.string()}});
      std::printf("one home, start %d (%s): %.2f s CPU; cache on disk after it: %s\n", start + 1, program.label.c_str(),
                  tool.cpu_s, describe_cache(shared).c_str());
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);  // a leftover temporary folder is harmless
  return 0;
}
