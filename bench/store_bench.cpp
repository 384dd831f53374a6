// Timeline writes and chunk-vector loading: time and resident memory.
//
//   bench_store_bench            insert_events of 10,000 events; load_vectors at 10k, 100k, 300k chunks
//
// Each figure is one run on a fresh file in a temporary folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local/index_db.h"
#include "local/timeline.h"
#include "local/timeline_db.h"
#include "local/onnx_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::Db;

// VmRSS or VmHWM of this process in MiB.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a longer field name with the same start from matching. strtod skips the
    // blanks and stops at the unit, so "20480 kB" gives 20.0; a field that is not found gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<korvel::Event> make_events(int n) {
  std::vector<korvel::Event> events(n);
  for (int i = 0; i < n; ++i) {
    auto& e = events[i];
    e.id = "git:bench:" + std::to_string(i);
    e.ts = "2024-05-01T10:00:00Z";
    e.kind = korvel::EventKind::kCommit;
    e.text = "Commit message number " + std::to_string(i) + " touching the store";
    e.entities = {{korvel::EntityKind::kFile, "store", "src/local/store.cpp", 38, 43}};
    e.source = {korvel::SourceKind::kGit, "", "/repo"};
    e.project = "korvel";
  }
  return events;
}

void bench_insert(const std::filesystem::path& dir, int n, int per_call) {
  // Both calls in main use this file name; removing it first keeps the second from meeting the ids
  // the first one wrote.
  std::filesystem::remove(dir / "korvel.sqlite");
  auto db = korvel::open_timeline_db(dir / "korvel.sqlite");
  if (!db) die(db.error().message);
  if (auto st = db->exec("CREATE TABLE forgotten (since INTEGER NOT NULL, until INTEGER NOT NULL);"); !st)
    die("forgotten");
  const auto events = make_events(n);
  const auto start = Clock::now();
  for (int i = 0; i < n; i += per_call) {
    // This copy is part of the timed work. min() cuts the last part short when `per_call` does not
    // divide `n`.
    std::vector<korvel::Event> part(events.begin() + i, events.begin() + std::min(n, i + per_call));
    auto written = korvel::insert_events(*db, part);
    if (!written) die(written.error().message);
  }
  std::printf("insert_events   %6d events, %5d per call: %9.1f ms\n", n, per_call, ms_since(start));
}

void fill_chunks(Db& db, int n) {
  // One transaction holds all the rows; otherwise each insert would commit by itself. The files
  // row goes in first because every chunk names it as file 1.
  if (auto st = db.exec("BEGIN"); !st) die(st.error().message);
  if (auto st = db.execute("INSERT INTO files (id, path, root, hash) VALUES (1, '/r/a', '/r', 'h')"); !st) die("file");
  auto ins = db.prepare("INSERT INTO chunks (file, ord, vec) VALUES (1, ?1, ?2)");
  if (!ins) die(ins.error().message);
  korvel::Vector v(korvel::kVectorLength);
  for (int i = 0; i < n; ++i) {
    // The remainder is 0 to 254, so values run from -0.5 to just under 0.5: i = 1, j = 2 gives 65
    // / 255 - 0.5, about -0.245. The vectors repeat after 255 chunks.
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<float>((i * 31 + j * 17) % 255) / 255.0f - 0.5f;
    auto blob = korvel::quantise_vector(v);
    ins->bind(1, i).bind_blob(2, blob.data(), blob.size());
    if (auto st = ins->run(); !st) die(st.error().message);
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    ins->reset();
  }
  if (auto st = db.exec("COMMIT"); !st) die(st.error().message);
}

void bench_load(const std::filesystem::path& dir, int n) {
  const auto file = dir / ("index-" + std::to_string(n) + ".sqlite");
  {
    // The inner block ends the writing handle's life before the file is opened read-only.
    auto index = korvel::open_index_data(file, nullptr);
    if (!index) die(index.error().message);
    fill_chunks(index->db, n);
  }
  auto index = korvel::open_index_data_read_only(file, nullptr);
  if (!index) die(index.error().message);
  // Taken after the open, so the growth printed leaves out what opening costs.
  const double rss_before = status_mib("VmRSS");
  const auto start = Clock::now();
  if (auto st = korvel::load_vectors(*index); !st) die(st.error().message);
  const double took = ms_since(start);
  std::printf("load_vectors    %6d chunks: %9.1f ms, RSS %7.1f MiB (+%6.1f MiB for the table), peak %7.1f MiB\n", n,
              took, status_mib("VmRSS"), status_mib("VmRSS") - rss_before, status_mib("VmHWM"));
}

}  // namespace

int main() {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and `dir` is
  // made from it only afterwards.
  char pattern[] = "/tmp/korvel-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::filesystem::path dir(pattern);
  bench_insert(dir, 10000, 10000);
  bench_insert(dir, 10000, 1);  // one transaction per event: what per-row autocommit costs
  // The sizes rise because VmHWM is the peak of the whole process: after a larger load, a smaller
  // one would still show the larger one's peak.
  for (int n : {10000, 100000, 300000}) bench_load(dir, n);
  std::filesystem::remove_all(dir);
  return 0;
}
