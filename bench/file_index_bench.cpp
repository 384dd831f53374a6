// File index benchmark: each chunker at its size limit, store_file_chunks
// for 1,000 files, and the watcher's time from a file save to its rows being
// searchable.
//
// Usage: bench_file_index_bench [rounds]   (default 10). Not part of CTest.
// Embedding uses a hash stand-in (the real model cannot be fetched here), so
// the figures are the chunking, extraction, database and watch costs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/index_db.h"
#include "local/store.h"
#include "local/onnx_runner.h"
#include "sources/chunker.h"
#include "sources/code_chunker.h"
#include "sources/csv_chunker.h"
#include "sources/file_index.h"
#include "sources/import_queue.h"
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"
#include "sources/watcher.h"
#include "support/pdf_writer.h"

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLimit = 256 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `body` `rounds` times; prints the median and the slowest in ms.
void measure(const std::string& name, int rounds, const std::function<std::size_t()>& body) {
  // One time per round in milliseconds. `rounds` must be at least 1, because the median and the
  // maximum are read from this list without an empty check.
  std::vector<double> times;
  std::size_t items = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // Only the last round's count is kept for the printed line.
    items = body();
    times.push_back(ms_since(start));
  }
  // After sorting, the element at size / 2 is the median: with 10 rounds that is index 5, the
  // upper of the two middle values.
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %9.2f ms  max %9.2f ms  (%zu chunks/rows)\n", name.c_str(), times[times.size() / 2],
              times.back(), items);
}

// Appends piece(0), piece(1) and so on until the limit is reached, then cuts to exactly 262,144
// bytes, so the last piece may end in the middle. `piece` must return text, as empty pieces would
// keep the loop running forever.
std::string fill_to_limit(const std::function<std::string(int)>& piece) {
  std::string out;
  for (int i = 0; out.size() < kLimit; ++i) out += piece(i);
  out.resize(kLimit);
  return out;
}

std::string plain_text() {
  return fill_to_limit([](int i) {
    return i % 25 == 0 ? fmt::format("# Section {}\n", i)
                       : fmt::format("Line {} of ordinary prose about the project and its plans.\n", i);
  });
}

std::string markdown_text() {
  // The front matter comes on top of the filled text, so this input is slightly longer than
  // kLimit.
  return "---\ntype: meeting\nproject: Apollo\n---\n" + fill_to_limit([](int i) {
           return i % 25 == 0 ? fmt::format("## Heading {}\n", i)
                              : fmt::format("- item {} with [[Person {}]] and #tag{} ^b{}\n", i, i % 7, i % 5, i);
         });
}

std::string code_text() {
  std::string out;
  // Stops on a whole function instead of cutting, so the source keeps its closing braces. One
  // function is a little over 100 bytes, so starting the last one below kLimit - 200 leaves the
  // result under the limit.
  for (int i = 0; out.size() < kLimit - 200; ++i) {
    out += fmt::format(
        "export function handler{}(input: string): number {{\n  const n = input.length * {};\n"
        "  return n + {};\n}}\n\n",
        i, i, i);
  }
  return out;
}

std::string csv_text() {
  // The quoted note holds a comma, so a row has four fields although splitting at each comma would
  // give five.
  return "name,city,amount,note\n" +
         fill_to_limit([](int i) { return fmt::format("Person {},City {},{},\"a note, quoted\"\n", i, i % 40, i); });
}

std::string pdf_document(int pages) {
  std::vector<std::string> streams;
  for (int i = 0; i < pages; ++i) {
    // The text starts at height 750 with a line step of 12, and the ' operator moves down one line
    // before it shows its string. The 50 lines therefore run from 738 down to 150.
    std::string stream = "BT /F1 10 Tf 50 750 Td 12 TL";
    for (int line = 0; line < 50; ++line) stream += fmt::format(" (Page {} line {} of the report text) '", i + 1, line);
    streams.push_back(stream + " ET");
  }
  return korvel::testing::pdf_document(streams);
}

void bench_chunkers(int rounds) {
  // The inputs are made before the first measurement, so their cost stays out of the figures.
  auto text = plain_text(), md = markdown_text(), code = code_text(), csv = csv_text();
  VaultInfo vault{.root = "/bench"};
  measure("chunk_text 256 KiB", rounds, [&] { return chunk_text(text).size(); });
  measure("chunk_markdown 256 KiB", rounds, [&] { return chunk_markdown("/bench/n.md", md, vault).size(); });
  measure("chunk_code 256 KiB (TypeScript)", rounds, [&] { return chunk_code("/bench/a.ts", code).size(); });
  measure("chunk_csv 256 KiB", rounds, [&] { return chunk_csv(csv).size(); });
  auto pdf = pdf_document(50);
  measure(fmt::format("pdf_pages 50 pages ({} KiB, helper process)", pdf.size() / 1024), rounds,
          [&] { return pdf_page_chunks(pdf_pages(pdf)).size(); });
  auto model = model_slot();
  // Unlike the chunkers above, this one also embeds, which is why main installs the hash embedder
  // before it calls this function.
  measure("chunk_file 256 KiB text (hash embedder)", rounds,
          [&] { return chunk_file(*model, "/bench/a.txt", text, vault)->chunks.size(); });
}

void bench_store(const fs::path& dir, int rounds) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(Chunk{fmt::format("chunk {} text of a file", i), "label", {}, 0, 10});
  // One vector for each of the four chunks, all the same, since only the cost of storing them
  // matters here.
  std::vector<Vector> vectors(4, hash_embedding("v"));
  // Counts on across both modes, so each round opens a database file of its own. Reusing one would
  // make later rounds replace the rows of the same 1,000 paths instead of inserting them.
  int run = 0;
  for (bool normal : {false, true}) {
    std::string name =
        normal ? "store_file_chunks x 1,000 (synchronous=NORMAL)" : "store_file_chunks x 1,000 files (as opened)";
    // A third of the rounds but at least 3: the default 10 gives 3, and 30 gives 10. Opening the
    // index is inside the timed body.
    measure(name, std::max(3, rounds / 3), [&] {
      auto index = open_index_data(dir / fmt::format("index-{}.sqlite", run++), nullptr);
      if (normal) (void)index->db.exec("PRAGMA synchronous=NORMAL;");
      for (int f = 0; f < 1000; ++f) {
        auto st = store_file_chunks(index->db, "/bench", "local", fmt::format("/bench/f{}.md", f), sha256("x"), chunks,
                                    vectors);
        if (!st) std::fprintf(stderr, "store failed: %s\n", st.error().message.c_str());
      }
      // The printed figure counts files here, not the 4,000 chunks they hold.
      return static_cast<std::size_t>(1000);
    });
  }
}

// The hash has to match too: the watcher benchmark reuses its file names, and the path alone would
// find the row of an earlier save. The index lock lasts for this one call, which lets the import
// write between two polls. A failed step counts as not present yet.
bool row_present(Store& store, const std::string& path, const std::string& hash) {
  auto index = store.index.lock();
  auto stmt = (*index)->db.prepare("SELECT 1 FROM files WHERE path = ?1 AND hash = ?2");
  stmt->bind_all(path, hash);
  return stmt->step().value_or(false);
}

void bench_watcher(const fs::path& dir, int rounds) {
  fs::create_directories(dir / "data");
  auto opened = open_store(dir / "data", model_slot());
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message.c_str());
    return;
  }
  const ImportQueue imports{StoreAccess(*opened)};
  fs::create_directories(dir / "src");
  // The folder must exist for canonical to succeed. It resolves symbolic links, so the root stored
  // below and the note paths looked up later are spelled without them.
  auto root = fs::canonical(dir / "src");
  {
    // The lock ends with this block, before watching starts, so it is not held while changes are
    // imported.
    auto index = (*opened)->index.lock();
    (void)(*index)->db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", root.string());
  }
  imports.watch_source(root.string());
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    // Three names take turns: the first three rounds create files, later ones overwrite them.
    auto path = root / fmt::format("note{}.md", i % 3);
    // The round number gives each save a different hash, which is how row_present tells it from
    // the save before.
    std::string content = fmt::format("# Note\nsaved for round {}\n", i);
    auto start = Clock::now();
    // The temporary stream is closed at the end of this statement, so the whole content is written
    // before the polling starts.
    std::ofstream(path, std::ios::binary) << content;
    auto hash = sha256(content);
    while (!row_present(**opened, path.string(), hash)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %9.2f ms  max %9.2f ms  (includes the 250 ms quiet window)\n",
              "watcher: save -> rows searchable", times[times.size() / 2], times.back());
  // Stop the watcher first, then wait for the handlers still running, so that none is at work when
  // the store goes out of scope and main removes the folder.
  stop_watcher(root.string());
  while (running_change_handlers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  // atoi gives 0 for text that is no number, and max turns that and negative values into 1 round,
  // as measure needs at least one.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/korvel-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path dir = pattern;
  ::setenv("KORVEL_DATA", (dir / "data").c_str(), 1);
  // Answers one vector per text in the same order, and has to be in place before the benchmarks
  // that embed.
  set_embedder_for_tests([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  });
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  // Goes from the program's folder to its sibling bin: a program at /b/bench/x looks for
  // /b/bin/korvel-pdf-text.
  set_pdf_helper_for_tests(self.parent_path().parent_path() / "bin" / "korvel-pdf-text");
  bench_chunkers(rounds);
  bench_store(dir, rounds);
  bench_watcher(dir, rounds);
  // With the error code this overload reports a failed removal there instead of throwing, so the
  // run still ends with 0.
  fs::remove_all(dir, ec);
  return 0;
}
