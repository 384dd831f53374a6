// The store start-up: the one-time re-reads and their markers, the resume of
// unfinished imports, and the elapsed-time text of the ready line.
#include "sources/startup.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sources/file_index.h"
#include "sources/import_fixture.h"
#include "sources/roots.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ImportTest;
using testing::write_file;

TEST(FormatElapsed, UsesTheLargestUnitAndNoTrailingZeros) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {1'520'000'000, "1.52s"}, {812'300'000, "812.3ms"}, {2'000'000'000, "2s"}, {1'000'000'001, "1.000000001s"},
      {4'000, "4µs"},           {1'500, "1.5µs"},         {17, "17ns"},          {0, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(c.ns)), c.text);
}

class Startup : public ImportTest {
 protected:
  // The imports a start queued end before the sandbox goes.
  void TearDown() override {
    EXPECT_TRUE(testing::eventually([this] { return imports_.jobs_snapshot().empty(); }, std::chrono::minutes(3)))
        << "the imports of the start did not end";
    ImportTest::TearDown();
  }

  bool marker(const char* name) { return fs::exists(sandbox_.data() / name); }
  void clear_log() { testing::write_file(sandbox_.data() / "launch.log", ""); }

  // Waits (bounded) until no job of `paths` is in the registry.
  void wait_for_jobs_to_leave(const std::vector<std::string>& paths) {
    for (int i = 0; i < 3000; ++i) {
      bool any = false;
      for (const auto& job : imports_.jobs_snapshot()) {
        any = any || std::find(paths.begin(), paths.end(), job.path) != paths.end();
      }
      if (!any) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the resumed imports did not end";
  }
};

TEST_F(Startup, TheReReadsRunOncePerDataDirectory) {
  ASSERT_TRUE(bring_up_sources(imports_));
  const std::string first = log();
  EXPECT_NE(first.find("store ready in "), std::string::npos);
  EXPECT_NE(first.find(", 0 names"), std::string::npos);
  EXPECT_NE(first.find("sources: agent notes read again, 0 kept"), std::string::npos);
  EXPECT_NE(first.find("sources: commit authors read again"), std::string::npos);
  EXPECT_TRUE(marker(kAgentNotesMarker));
  EXPECT_TRUE(marker(kGitAuthorsMarker));
  clear_log();
  ASSERT_TRUE(bring_up_sources(imports_));
  EXPECT_EQ(log().find("read again"), std::string::npos);
}

TEST_F(Startup, TheCommitReReadReplacesEveryRepositorysGitEvents) {
  const fs::path repo = sandbox_.path() / "repo";
  testing::write_source_tree(repo, true);
  const std::string root = testing::canonical_text(repo);
  {
    auto index = store_->index.lock();
    ASSERT_TRUE(
        (*index)->db.execute("INSERT INTO roots (path, source_kind, indexed_at) VALUES (?1, 'repo', '1')", root));
    auto db = store_->timeline.lock();
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) VALUES "
                    "('git:stale', '2020-01-01T00:00:00Z', 'commit', 'repo', 'them', 'old author', 'git', 'x')"));
  }
  ASSERT_TRUE(bring_up_sources(imports_));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE id = 'git:stale'").at(0), "0");
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE kind = 'commit' AND project = 'repo'").at(0), "1");
  EXPECT_EQ(watched_roots(), (std::vector<std::string>{root}));
}

TEST_F(Startup, UnfinishedImportsAreResumed) {
  const fs::path cut = sandbox_.path() / "cut", orphan = sandbox_.path() / "orphan", busy = sandbox_.path() / "busy";
  for (const auto& folder : {cut, orphan, busy}) testing::write_source_tree(folder, false);
  const std::string gone = (sandbox_.path() / "gone").string();
  {
    auto index = store_->index.lock();
    Db& db = (*index)->db;
    // A first import cut short, a folder with file rows but no roots row, an
    // unfinished root whose folder is gone, and one already in the queue.
    ASSERT_TRUE(db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", cut.string()));
    ASSERT_TRUE(db.execute("INSERT INTO files (path, root, hash) VALUES (?1, ?2, 'h')", orphan.string() + "/x.md",
                           orphan.string()));
    ASSERT_TRUE(db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", gone));
    ASSERT_TRUE(db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", busy.string()));
    auto lists = unfinished_roots(**index);
    EXPECT_EQ(lists.unfinished.size(), 4u);
  }
  ASSERT_TRUE(imports_.queue_import(busy.string()));
  ASSERT_TRUE(bring_up_sources(imports_));
  const std::string text = log();
  EXPECT_NE(text.find("sources: resuming the import of " + cut.string()), std::string::npos);
  EXPECT_NE(text.find("sources: resuming the import of " + orphan.string()), std::string::npos);
  EXPECT_EQ(text.find("sources: resuming the import of " + gone), std::string::npos);
  EXPECT_EQ(text.find("sources: resuming the import of " + busy.string()), std::string::npos);
  wait_for_jobs_to_leave({cut.string(), orphan.string()});
  EXPECT_EQ(index_rows("SELECT path FROM roots WHERE indexed_at IS NOT NULL ORDER BY path"),
            (std::vector<std::string>{cut.string(), orphan.string()}));
  EXPECT_EQ(index_rows("SELECT count(*) FROM files WHERE path = '" + orphan.string() + "/x.md'").at(0), "0");
  (void)imports_.cancel_index_jobs(busy.string());  // its job was never run
}

// A folder closed over: Korvel is not running while it changes, and each
// start over the same data directory is a new store through a new queue.
class ClosedOver : public Startup {
 protected:
  // Lets go of the store and opens it again from its files, as a new
  // process does; nothing is watched and no import is queued.
  void restart() {
    release_store();
    auto reopened = open_store(sandbox_.data(), stand_in_.model());
    ASSERT_TRUE(reopened) << reopened.error().message;
    use_store(*reopened);
  }

  // A start, up to the end of the imports it queued.
  void start() {
    ASSERT_TRUE(bring_up_sources(imports_));
    ASSERT_TRUE(testing::eventually([this] { return imports_.jobs_snapshot().empty(); }, std::chrono::minutes(3)))
        << "the imports of the start did not end";
  }

  // "path|hash" of every files row, and of every file the index is to hold
  // for `root` according to the disk.
  std::vector<std::string> rows() { return index_rows("SELECT path || '|' || hash FROM files ORDER BY path"); }
  std::vector<std::string> disk(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& file : git_ls_files(root)) out.push_back(file.string() + "|" + sha256(testing::read_file(file)));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The files whose keyword rows hold `word`.
  std::vector<std::string> files_with(const std::string& word) {
    return index_rows(
        "SELECT DISTINCT f.path FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid JOIN files f ON "
        "f.id = c.file WHERE chunks_fts MATCH '" +
        word + "' ORDER BY f.path");
  }

  fs::path folder_ = sandbox_.path() / "notes";
};

// Notes edited, deleted and added while Korvel was closed are in the index
// once the next start's imports are done; a start over an unchanged folder
// embeds nothing and leaves the model unloaded, and returns before its
// imports have run.
TEST_F(ClosedOver, ChangesMadeWhileClosedReachTheIndexAtTheNextStart) {
  for (int i = 0; i < 30; ++i) {
    write_file(folder_ / ("n" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n\nfirstword\n");
  }
  write_file(folder_ / "tasks.md", "# Tasks\n\n- [ ] send the draft \xF0\x9F\x93\x85 2030-01-02\n");
  ASSERT_EQ(command_answer("add_project", {{"path", folder_.string()}}).rfind("{\"project\":\"notes\"", 0), 0u);
  const std::string root = testing::canonical_text(folder_);
  start();  // the one-time re-reads are done before the folder changes

  restart();
  for (int i = 0; i < 5; ++i) write_file(folder_ / ("n" + std::to_string(i) + ".md"), "# Edited\n\nlaterword\n");
  for (int i = 5; i < 9; ++i) fs::remove(folder_ / ("n" + std::to_string(i) + ".md"));
  for (int i = 0; i < 4; ++i) write_file(folder_ / "new" / ("m" + std::to_string(i) + ".md"), "# New\n\nlaterword\n");
  write_file(folder_ / "tasks.md", "# Tasks\n\n- [ ] send the final draft \xF0\x9F\x93\x85 2030-02-03\n");
  start();
  EXPECT_EQ(rows(), disk(root));
  EXPECT_EQ(files_with("laterword").size(), 9u);
  EXPECT_EQ(files_with("firstword").size(), 21u);
  EXPECT_EQ(timeline_rows("SELECT text || '|' || due_at FROM promises"),
            (std::vector<std::string>{"send the final draft|2030-02-03"}));
  EXPECT_EQ(watched_roots(), (std::vector<std::string>{root}));

  restart();
  store_->model->unload();
  testing::embedded_texts() = 0;
  std::promise<void> go;
  std::shared_future<void> let_go = go.get_future().share();
  use_import_runner([&](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    let_go.wait();
    return imports_.import_and_watch(*store_, path, progress);
  });
  ASSERT_TRUE(bring_up_sources(imports_));  // returns with its import still waiting
  const auto jobs = imports_.jobs_snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].path, root);
  go.set_value();
  ASSERT_TRUE(testing::eventually([this] { return imports_.jobs_snapshot().empty(); }, std::chrono::minutes(3)));
  EXPECT_EQ(rows(), disk(root));
  EXPECT_EQ(testing::embedded_texts(), 0u);
  EXPECT_FALSE(store_->model->loaded()) << "an unchanged folder loaded the model";
  use_import_runner(nullptr);
}

}  // namespace
}  // namespace korvel
