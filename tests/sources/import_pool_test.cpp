// The folder import with its files read and cut on a pool: the rows it
// stores are those of an import on one thread, row ids included; and an
// unchanged re-import reads nothing it already has (the file list, git
// history whose refs did not move).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "local/dictionary.h"
#include "sources/folder_import.h"
#include "sources/import_fixture.h"
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"
#include "sources/roots.h"
#include "sources/source_commands.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::column_of;
using testing::embedded_texts;
using testing::GitSandbox;
using testing::ImportTest;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using testing::write_source_tree;

// Code of several grammars, Markdown with sections and tasks, CSV, text, a
// PDF whose extractor crashes and source code that does not parse, with
// enough files that the pool has many in flight.
void write_mixed_tree(const fs::path& folder) {
  write_source_tree(folder, true);
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    write_file(folder / "py" / ("m" + n + ".py"), "import os\n\n\ndef f" + n + "(x):\n    return x + " + n +
                                                      "\n\n\nclass K" + n + ":\n    def run(self):\n        return '" +
                                                      std::string(40 * (i % 7), 'p') + "'\n");
    write_file(folder / "web" / ("c" + n + ".ts"),
               "export function g" + n + "(a: number): number {\n  return a * " + n + ";\n}\n");
    write_file(folder / "notes" / ("n" + n + ".md"),
               "---\ntags: [plan]\n---\n# Week " + n + "\n\n" + std::string(300 + 40 * i, 'w') +
                   "\n\n## Tasks\n\n- [ ] review " + n + " \xF0\x9F\x93\x85 2031-02-" + std::to_string(10 + i % 18) +
                   "\n\n## Later\n\nMore about week " + n + ".\n");
    write_file(folder / "data" / ("t" + n + ".csv"), "name,amount\nalpha," + n + "\nbeta,2\n");
  }
  write_file(folder / "go" / "main.go", "package main\n\nfunc main() {\n\tprintln(\"hi\")\n}\n");
  write_file(folder / "rs" / "lib.rs", "pub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n");
  write_file(folder / "broken.py", "def (:\n    return ]]\nclass\n\x01\x02 not python at all {{{\n");
  write_file(folder / "broken.pdf", "%PDF-1.7\nthis is not a document\n");
  write_file(folder / "plain.txt", "A plain text file.\n");
}

// Every row the import writes, row ids included: the ids follow the order of
// the writes.
std::vector<std::string> stored_rows(Store& store) {
  std::vector<std::string> rows;
  auto add = [&](Db& db, const std::string& sql) {
    for (auto& row : column_of(db, sql)) rows.push_back(std::move(row));
  };
  {
    auto index = store.index.lock();
    Db& db = (*index)->db;
    add(db, "SELECT id || '|' || path || '|' || root || '|' || hash || '|' || source_kind FROM files ORDER BY id");
    add(db,
        "SELECT c.rowid || '|' || f.path || '|' || c.ord || '|' || ifnull(c.label, '-') || '|' || "
        "ifnull(c.anchor, '-') || '|' || c.line_start || '|' || c.line_end || '|' || hex(c.vec) || '|' || t.text "
        "FROM chunks c JOIN files f ON f.id = c.file JOIN chunks_fts t ON t.rowid = c.rowid ORDER BY c.rowid");
    add(db, "SELECT path || '|' || source_kind || '|' || merkle || '|' || (indexed_at IS NOT NULL) FROM roots");
    rows.push_back("vectors " + std::to_string((*index)->vectors.size()));
  }
  {
    auto timeline = store.timeline.lock();
    add(**timeline, "SELECT id || '|' || text || '|' || due_at || '|' || status FROM promises ORDER BY rowid");
    add(**timeline, "SELECT text || '|' || kind || '|' || ref || '|' || project FROM entities ORDER BY rowid");
    add(**timeline, "SELECT id || '|' || kind || '|' || text FROM events ORDER BY rowid");
  }
  auto dictionary = store.dictionary.lock();
  for (const auto& term : (*dictionary)->terms()) rows.push_back("term " + term.text + "|" + term.ref);
  return rows;
}

class PooledImport : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    // An extractor that crashes on every document: the PDF cannot be read.
    const fs::path helper = sandbox_.path() / "crashing-helper";
    write_file(helper, "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(helper, fs::perms::owner_all);
    set_pdf_helper_for_tests(helper);
    write_mixed_tree(folder_);
  }
  void TearDown() override {
    set_pdf_helper_for_tests({});
    ImportTest::TearDown();
  }

  struct Imported {
    Result<SourceStats> stats;
    std::vector<std::string> rows;
  };

  // Imports the folder into a new store of its own on `threads` threads;
  // `prepare` gets the new store's index connection first.
  Imported import_new(const std::string& name, std::size_t threads, const ProgressCallback& progress,
                      const std::function<void(Db&)>& prepare = nullptr) {
    fs::create_directories(sandbox_.path() / name);
    auto opened = open_store(sandbox_.path() / name, stand_in_.model());
    if (!opened) return {std::unexpected(opened.error()), {}};
    if (prepare) prepare((*opened->get()->index.lock())->db);
    auto stats = import_source(**opened, folder_.string(), progress, ImportOptions{.threads = threads});
    auto rows = stored_rows(**opened);
    stop_watcher(folder_.string());
    return {std::move(stats), std::move(rows)};
  }

  std::vector<std::string> import_into_new_store(const std::string& name, std::size_t threads) {
    auto imported = import_new(name, threads, [](const ImportJob&) { return true; });
    EXPECT_TRUE(imported.stats) << imported.stats.error().message;
    return imported.rows;
  }

  fs::path folder_ = sandbox_.path() / "work";
};

TEST_F(PooledImport, StoresTheRowsOfAnImportOnOneThread) {
  const auto one = import_into_new_store("one", 1);
  const auto pooled = import_into_new_store("pooled", 4);
  ASSERT_GT(one.size(), 200u);
  for (const auto& row : one) ASSERT_FALSE(row.starts_with("error")) << row;
  EXPECT_EQ(pooled, one);
  // The PDF could not be read: stored without chunks, logged once per import.
  const std::string pdf = canonical_text(folder_) + "/broken.pdf";
  EXPECT_NE(std::find_if(one.begin(), one.end(), [&](const std::string& row) { return row.find(pdf) != row.npos; }),
            one.end());
  const std::string log_text = log();
  std::size_t skipped = 0;
  for (std::size_t at = log_text.find("broken.pdf, could not be read"); at != std::string::npos;
       at = log_text.find("broken.pdf, could not be read", at + 1)) {
    ++skipped;
  }
  EXPECT_EQ(skipped, 2u);
}

TEST_F(PooledImport, ProgressAndCancellingFollowTheListOrder) {
  std::vector<std::uint64_t> done;
  int reports = 0;
  auto stats = import_source(
      *store_, folder_.string(),
      [&](const ImportJob& job) {
        if (job.stage == ImportStage::kFiles) done.push_back(job.done);
        return ++reports < 40;
      },
      ImportOptions{.threads = 4});
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message, "stopped");
  ASSERT_EQ(done.size(), 40u);
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i) << "report " << i;
  // What was stored before the stop stays: the files reported before it.
  EXPECT_EQ(index_count("files"), "39");
}

TEST_F(PooledImport, AFileThatCannotBeWrittenKeepsNothingAndTheFilesBeforeItStay) {
  // A code file well inside the second batch of writes, with files of its
  // batch before and after it.
  const auto listed = git_ls_files(fs::canonical(folder_));
  std::size_t position = 70;
  while (position < listed.size() && listed[position].extension() != ".py") ++position;
  ASSERT_LT(position + 1, listed.size());
  const std::string failing = path_text(listed[position]);
  // A stand-in for a write that fails half way through that file (disk full, say).
  const std::string trigger =
      "CREATE TEMP TRIGGER fail_file BEFORE INSERT ON chunks WHEN (SELECT path FROM files WHERE id = NEW.file) = '" +
      failing + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END";
  auto failed = import_new(
      "failed", 4, [](const ImportJob&) { return true; }, [&](Db& db) { ASSERT_TRUE(db.exec(trigger)); });
  ASSERT_FALSE(failed.stats);
  EXPECT_EQ(failed.stats.error().message, "disk full");
  // What an import stopped just before that file stores.
  auto stopped = import_new(
      "stopped", 4, [&](const ImportJob& job) { return job.stage != ImportStage::kFiles || job.done != position; });
  ASSERT_FALSE(stopped.stats);
  EXPECT_EQ(stopped.stats.error().message, "stopped");
  const auto written = [](const std::vector<std::string>& rows, const std::string& path) {
    return std::count_if(rows.begin(), rows.end(), [&](const auto& row) { return row.find(path + "|") != row.npos; });
  };
  EXPECT_GT(written(stopped.rows, path_text(listed[position - 1])), 0);
  EXPECT_EQ(written(failed.rows, failing), 0);
  EXPECT_EQ(failed.rows, stopped.rows);
}

// A git that writes each command line to a log before running the real one.
class CountedGit {
 public:
  explicit CountedGit(const fs::path& folder)
      : log_(folder / "git.log"), path_("PATH", (folder.string() + ":/usr/bin:/bin").c_str()) {
    write_file(folder / "git", "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(folder / "git", fs::perms::owner_all);
  }

  // The logged command lines that contain `word` as an argument, since the last call.
  std::size_t calls_with(const std::string& word) {
    std::size_t n = 0;
    for (const auto& line : split_lines(read_file(log_))) {
      if ((" " + line + " ").find(" " + word + " ") != std::string::npos) ++n;
    }
    return n;
  }
  void clear() { write_file(log_, ""); }

 private:
  fs::path log_;
  ScopedEnv path_;
};

class UnchangedReimport : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    write_source_tree(repo_, true);
  }

  Result<SourceStats> import_now() { return import_folder_now(imports_, repo_.string(), imports_.emitter()); }

  fs::path repo_ = sandbox_.path() / "repo";
};

TEST_F(UnchangedReimport, ListsOnceAndLeavesUnmovedHistoryAlone) {
  fs::create_directories(sandbox_.path() / "bin");
  CountedGit git(sandbox_.path() / "bin");
  ASSERT_TRUE(import_now());
  const auto before = stored_rows(*store_);
  git.clear();
  embedded_texts() = 0;
  auto again = import_now();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(source_stats_json(*again).dump(), R"({"project":"repo","files":4,"commits":1,"notes":0})");
  EXPECT_EQ(stored_rows(*store_), before);
  EXPECT_EQ(embedded_texts(), 0u);
  // The file list once for the files and once for the names' terms; no history read.
  EXPECT_EQ(git.calls_with("ls-files"), 2u);
  EXPECT_EQ(git.calls_with("--first-parent"), 0u);

  // Another e-mail in git's configuration may change whose commits are the user's.
  GitSandbox::git(repo_, {"config", "user.email", "other@example.com"});
  git.clear();
  ASSERT_TRUE(import_now());
  EXPECT_GT(git.calls_with("--first-parent"), 0u);

  // A new commit moves a ref: the history is read again and its commit lands.
  GitSandbox::commit(repo_, "second", {}, "me@example.com", "2024-05-02T10:00:00+02:00");
  git.clear();
  auto moved = import_now();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->commits, 2u);
  EXPECT_GT(git.calls_with("--first-parent"), 0u);
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE kind = 'commit' AND project = 'repo'").at(0), "2");
}

TEST_F(UnchangedReimport, ReadsTheHistoryAgainWhenItsEventsAreGone) {
  ASSERT_TRUE(import_now());
  {
    auto timeline = store_->timeline.lock();
    ASSERT_TRUE((*timeline)->execute("DELETE FROM events"));
  }
  auto again = import_now();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->commits, 1u);
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE kind = 'commit' AND project = 'repo'").at(0), "1");
}

TEST_F(UnchangedReimport, KeepsANewTaskAndANewTermOfAChangedNote) {
  ASSERT_TRUE(import_now());
  write_file(repo_ / "notes" / "b.md",
             "---\ntype: project\n---\n# Meeting\n\n- [ ] call Dana \xF0\x9F\x93\x85 2030-05-06\n");
  ASSERT_TRUE(import_now());
  EXPECT_EQ(timeline_rows("SELECT id || '|' || text FROM promises WHERE id LIKE '%b.md%'"),
            (std::vector<std::string>{"vault:" + canonical_text(repo_) + "/notes/b.md#6|call Dana"}));
  auto dictionary = store_->dictionary.lock();
  EXPECT_FALSE(find_terms(**dictionary, "about b today").empty());
}

}  // namespace
}  // namespace korvel
