// A process killed in the middle of an import: the next start resumes the
// import, both databases pass their integrity check and no row is doubled;
// killed at any stage of a first import, the next start leaves the rows a
// run that was never interrupted leaves.
//
// The test program runs itself a second time as the importing child (the
// environment names the folder to import and, for the stage table, where to
// stop); the parent kills it with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "sources/crash_fixture.h"
#include "sources/import_fixture.h"
#include "sources/startup.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildFolder = "KORVEL_IMPORT_CHILD_FOLDER";
constexpr int kFiles = 300;

// The child: imports the folder with a slow stand-in embedder, into the
// store of its data directory (KORVEL_DATA comes from the parent).
TEST(ImportCrashChild, ImportsTheFolderSlowly) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of ImportCrash";
  const testing::StandInModel slow([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    std::this_thread::sleep_for(3ms);
    return testing::hash_vectors(texts);
  });
  const ImportQueue imports(StoreAccess(StoreMode::kReadWrite, slow.model()));
  ASSERT_TRUE(imports.queue_import(folder));
  (void)imports.import_with_retry(folder, [] {});
}

std::string scalar(const fs::path& db_file, const std::string& sql) {
  auto db = Db::open(db_file.string(), OpenMode::kReadOnly);
  if (!db) return "error";
  auto rows = testing::column_of(*db, sql);
  return rows.empty() ? "none" : rows[0];
}

class ImportCrash : public testing::ImportTest {};

TEST_F(ImportCrash, TheNextStartResumesAndNoRowIsDoubled) {
  const fs::path folder = sandbox_.path() / "big";
  for (int i = 0; i < kFiles; ++i) {
    testing::write_file(folder / "notes" / ("n" + std::to_string(i) + ".md"),
                        "# Note " + std::to_string(i) + "\n\nSome words about topic " + std::to_string(i) +
                            ".\n\n## More\n\nA second section.\n");
  }
  // The child opens the databases itself: this process lets go of them.
  release_store();
  ProcessOptions options;
  options.env = {{kChildFolder, folder.string()}};
  auto child = spawn_child({"/proc/self/exe", "--gtest_filter=ImportCrashChild.*"}, options);
  ASSERT_TRUE(child) << child.error().message;
  const fs::path index_file = sandbox_.data() / "index.sqlite";
  bool some_stored = false;
  for (int i = 0; i < 3000 && !some_stored; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::string n = fs::exists(index_file) ? scalar(index_file, "SELECT count(*) FROM files") : "0";
    // Before the child has made its tables the count is an "error: ..." text.
    some_stored = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos && std::stoi(n) >= 20;
  }
  child->kill();
  ASSERT_TRUE(some_stored) << "the child stored nothing";
  ASSERT_NE(scalar(index_file, "SELECT count(*) FROM files"), std::to_string(kFiles)) << "the child finished first";

  auto reopened = open_store(sandbox_.data(), stand_in_.model());
  ASSERT_TRUE(reopened) << reopened.error().message;
  use_store(*reopened);
  ASSERT_TRUE(bring_up_sources(imports_));
  EXPECT_NE(log().find("sources: resuming the import of " + folder.string()), std::string::npos);
  for (int i = 0; i < 3000 && !imports_.jobs_snapshot().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(imports_.jobs_snapshot().empty());

  EXPECT_EQ(index_rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(timeline_rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(index_count("files"), std::to_string(kFiles));
  EXPECT_EQ(index_rows("SELECT count(*) FROM roots WHERE indexed_at IS NOT NULL").at(0), "1");
  EXPECT_EQ(index_count("chunks_fts"), index_count("chunks"));
  // Every file's chunks are numbered 0..n-1 exactly once.
  EXPECT_EQ(index_rows("SELECT count(*) FROM (SELECT file FROM chunks GROUP BY file "
                       "HAVING min(ord) != 0 OR max(ord) + 1 != count(*) OR count(DISTINCT ord) != count(*))")
                .at(0),
            "0");
  EXPECT_EQ(index_rows("SELECT count(*) FROM chunks WHERE file NOT IN (SELECT id FROM files)").at(0), "0");
}

// The stage table's child: a first import of the folder that stops at the
// first report of the stage the mode names ("import:<stage>"; in "files",
// once two files are stored).
TEST(ImportStageCrashChild, ImportsUntilTheStage) {
  const std::string mode = testing::crash_mode();
  if (!mode.starts_with("import:")) GTEST_SKIP() << "runs only as the child of ImportStageCrash";
  const std::string stage = mode.substr(7);
  const testing::StandInModel counting(testing::counted_vectors);
  const ImportQueue* queue = nullptr;  // the one below, once it is made
  ImportQueueSetup setup;
  setup.runner = [stage, &queue](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    auto s = queue->store_access().get();
    if (!s) return std::unexpected(s.error());
    return queue->import_and_watch(**s, path, [&](const ImportJob& job) {
      if (import_stage_name(job.stage) == stage && (job.stage != ImportStage::kFiles || job.done >= 2)) {
        testing::stop_here();
      }
      return progress(job);
    });
  };
  // The data directory's store, as the application opens it.
  const ImportQueue imports(StoreAccess(StoreMode::kReadWrite, counting.model()), std::move(setup));
  queue = &imports;
  const std::string folder = testing::crash_folder();
  ASSERT_TRUE(imports.queue_import(folder));
  ASSERT_TRUE(imports.import_with_retry(folder, [] {}));
  testing::write_mark("finished");
}

// A repository with a few commits, a note with an open dated task and a
// coding-agent session held in it.
void write_project(const fs::path& folder, const fs::path& home) {
  testing::write_source_tree(folder, true);
  for (int i = 0; i < 4; ++i) {
    testing::GitSandbox::commit(
        folder, "change " + std::to_string(i),
        {{"src/part" + std::to_string(i) + ".py", "def part():\n    return " + std::to_string(i) + "\n"}},
        "me@example.com", "2024-05-0" + std::to_string(i + 2) + "T10:00:00+02:00");
  }
  Json line = {{"type", "user"},         {"uuid", "u1"},
               {"sessionId", "s1"},      {"timestamp", "2024-05-03T09:00:00Z"},
               {"cwd", folder.string()}, {"message", {{"role", "user"}, {"content", "make the importer resumable"}}}};
  testing::write_file(home / ".claude" / "projects" / "-proj" / "s1.jsonl", dump_json(line) + "\n");
}

class ImportStageCrash : public testing::ImportTest {
 protected:
  // The store of the data directory, opened (again) and used from here on.
  void reopen() {
    auto reopened = open_store(sandbox_.data(), stand_in_.model());
    ASSERT_TRUE(reopened) << reopened.error().message;
    use_store(*reopened);
  }
  // Lets go of the store and empties the data directory, as on a machine
  // where Korvel ran once before (the one-time re-reads are done).
  void fresh_data_directory() {
    release_store();
    fs::remove_all(sandbox_.data());
    fs::create_directories(sandbox_.data());
    testing::write_file(sandbox_.data() / kAgentNotesMarker, "");
    testing::write_file(sandbox_.data() / kGitAuthorsMarker, "");
  }
};

TEST_F(ImportStageCrash, AKillAtAnyStageEndsInTheRowsOfACleanRun) {
  const fs::path folder = sandbox_.path() / "proj";
  write_project(folder, sandbox_.home());
  fresh_data_directory();
  reopen();
  ASSERT_TRUE(imports_.queue_import(folder.string()));
  ASSERT_TRUE(imports_.import_with_retry(folder.string(), [] {}));
  const auto clean = testing::source_rows(*store_);
  // The fixture reaches every stage: files, a task, commits and the note.
  ASSERT_EQ(testing::rows_of(clean, "promise").size(), 1u);
  const auto events = testing::rows_of(clean, "event");
  ASSERT_GE(
      std::count_if(events.begin(), events.end(), [](const auto& e) { return e.find("|commit|proj|") != e.npos; }), 5);
  ASSERT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.find("|note|proj|") != e.npos; }),
            1);
  ASSERT_EQ(testing::rows_of(clean, "chunks without full text"),
            (std::vector<std::string>{"chunks without full text|0"}));

  const fs::path mark = sandbox_.path() / "mark";
  for (const std::string stage : {"files", "names", "history", "agents", "done"}) {
    SCOPED_TRACE("killed at the stage " + stage);
    fresh_data_directory();
    ASSERT_EQ(testing::run_crash_child("ImportStageCrashChild.*", "import:" + stage, folder, mark), "stopped");
    reopen();
    ASSERT_TRUE(bring_up_sources(imports_));
    ASSERT_TRUE(testing::eventually([this] { return imports_.jobs_snapshot().empty(); }, std::chrono::minutes(3)));
    EXPECT_EQ(testing::source_rows(*store_), clean);
  }
}

// A re-import (refresh_source) of an indexed folder killed at a stage: the
// folder counts as indexed already, and the next start reads it again, so the
// rows end as those of a re-import that was never interrupted.
TEST_F(ImportStageCrash, AReImportKilledAtAnyStageIsCompletedAtTheNextStart) {
  const fs::path folder = sandbox_.path() / "proj";
  const fs::path before = sandbox_.path() / "before", after = sandbox_.path() / "after";
  write_project(folder, sandbox_.home());
  testing::replace_folder(folder, before);
  testing::replace_folder(folder, after);
  testing::write_file(after / "notes" / "a.md", "# Plans\n\n- [ ] write the docs again \xF0\x9F\x93\x85 2030-01-09\n");
  fs::remove(after / "notes" / "b.md");
  testing::write_file(after / "notes" / "c.md", "# Later\n\n- [ ] call Dana \xF0\x9F\x93\x85 2030-03-04\n");
  testing::write_file(after / "src" / "main.py", "def main():\n    return 43\n");
  auto import = [&] {
    ASSERT_TRUE(imports_.queue_import(folder.string()));
    ASSERT_TRUE(imports_.import_with_retry(folder.string(), [] {}));
  };

  testing::replace_folder(before, folder);
  fresh_data_directory();
  reopen();
  import();
  for (const auto& root : watched_roots()) stop_watcher(root);
  testing::replace_folder(after, folder);
  import();
  const auto clean = testing::source_rows(*store_);
  ASSERT_EQ(testing::rows_of(clean, "promise").size(), 2u);

  const fs::path mark = sandbox_.path() / "mark";
  for (const std::string stage : {"files", "names", "history", "agents"}) {
    SCOPED_TRACE("killed at the stage " + stage);
    fresh_data_directory();
    testing::replace_folder(before, folder);
    reopen();
    import();
    release_store();  // Korvel ends: nothing watches the folder now
    testing::replace_folder(after, folder);
    ASSERT_EQ(testing::run_crash_child("ImportStageCrashChild.*", "import:" + stage, folder, mark), "stopped");
    reopen();
    ASSERT_TRUE(bring_up_sources(imports_));
    ASSERT_TRUE(testing::eventually([this] { return imports_.jobs_snapshot().empty(); }, std::chrono::minutes(3)));
    EXPECT_EQ(testing::source_rows(*store_), clean);
  }
}

}  // namespace
}  // namespace korvel
