// A process killed in the middle of taking index rows away: a source removal
// killed after any of its commits is completed by the next start (nothing of
// the removed folders stays on the timeline, the other source keeps all its
// rows), the change handler's removal of a vanished file never leaves chunks
// without their full-text rows, and a store that an earlier version left in
// that state is repaired at start-up.
//
// The children are this test program run again (crash_fixture.h); each stops
// right after the n-th commit to either database and is killed there.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sources/crash_fixture.h"
#include "sources/import_fixture.h"
#include "sources/source_commands.h"
#include "sources/source_removal.h"
#include "sources/startup.h"
#include "sources/watcher.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::rows_of;
using testing::source_rows;

const std::vector<std::string> kNoChunkWithoutFullText{"chunks without full text|0"};

// "remove:<n>": removes the folder as the settings page does, stopping after
// the n-th commit.
TEST(RemovalCrashChild, RemovesUntilTheCommit) {
  const std::string mode = testing::crash_mode();
  if (!mode.starts_with("remove:")) GTEST_SKIP() << "runs only as the child of RemovalCrash";
  const testing::StandInModel counting(testing::counted_vectors);
  const ImportQueue imports(StoreAccess(StoreMode::kReadWrite, counting.model()));  // over the parent's data directory
  auto s = imports.store_access().get();
  ASSERT_TRUE(s) << s.error().message;
  testing::stop_after_commit(**s, std::stoi(mode.substr(7)));
  ASSERT_TRUE(remove_source(imports, testing::crash_folder()));
  testing::write_mark("finished");
}

// "vanished:<n>": the change handler's batch for a file that is gone,
// stopping after the n-th commit.
TEST(RemovalCrashChild, ForgetsTheVanishedFile) {
  const std::string mode = testing::crash_mode();
  if (!mode.starts_with("vanished:")) GTEST_SKIP() << "runs only as the child of RemovalCrash";
  const testing::StandInModel counting(testing::counted_vectors);
  const StoreAccess store_access(StoreMode::kReadWrite, counting.model());  // over the parent's data directory
  auto s = store_access.get();
  ASSERT_TRUE(s) << s.error().message;
  testing::stop_after_commit(**s, std::stoi(mode.substr(9)));
  handle_change_batch(store_access, {fs::path(testing::crash_folder())});
  testing::write_mark("finished");
}

class RemovalCrash : public testing::ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    testing::write_source_tree(work_, false);
    testing::write_source_tree(work_ / "repo", true);
    testing::GitSandbox::commit(work_ / "repo", "second", {{"src/more.py", "def more():\n    return 1\n"}},
                                "me@example.com", "2024-05-02T10:00:00+02:00");
    testing::write_source_tree(other_, true);
    ASSERT_TRUE(import_folder_now(imports_, work_.string(), [] {}));
    ASSERT_TRUE(import_folder_now(imports_, other_.string(), [] {}));
    // Later starts find the one-time re-reads done, as on a machine where
    // Korvel ran before.
    testing::write_file(sandbox_.data() / kAgentNotesMarker, "");
    testing::write_file(sandbox_.data() / kGitAuthorsMarker, "");
    release();
    testing::replace_folder(sandbox_.data(), saved_);
  }

  void release() { release_store(); }
  void reopen() {
    auto reopened = open_store(sandbox_.data(), stand_in_.model());
    ASSERT_TRUE(reopened) << reopened.error().message;
    use_store(*reopened);
  }
  // The next start of the application, as far as the sources go.
  void restart() {
    reopen();
    ASSERT_TRUE(bring_up_sources(imports_));
    ASSERT_TRUE(testing::eventually([this] { return imports_.jobs_snapshot().empty(); }, std::chrono::minutes(3)));
  }
  // The rows after `change` ran in this process on the saved data.
  std::vector<std::string> rows_after(const std::function<void()>& change) {
    testing::replace_folder(saved_, sandbox_.data());
    reopen();
    change();
    auto rows = source_rows(*store_);
    release();
    return rows;
  }

  fs::path work_ = sandbox_.path() / "work";
  fs::path other_ = sandbox_.path() / "other";
  fs::path saved_ = sandbox_.path() / "saved-data";
  fs::path mark_ = sandbox_.path() / "mark";
};

// Each kill is followed once by a start and once by the same removal again.
TEST_F(RemovalCrash, AKillAfterAnyCommitIsCompletedAtTheNextStartOrByRemovingAgain) {
  const std::string folder = canonical_text(work_);
  const auto clean = rows_after([&] { ASSERT_TRUE(remove_source(imports_, folder)); });
  // What must go is there before, and gone after a clean removal.
  const auto before = rows_after([] {});
  ASSERT_EQ(rows_of(before, "root").size(), 3u);
  ASSERT_FALSE(rows_of(before, "entity").empty());
  ASSERT_EQ(rows_of(clean, "root").size(), 1u);

  const fs::path killed = sandbox_.path() / "killed-data";
  int commits = 1;
  for (;; ++commits) {
    SCOPED_TRACE("killed after commit " + std::to_string(commits));
    ASSERT_LT(commits, 40) << "the removal never finished";
    testing::replace_folder(saved_, sandbox_.data());
    const std::string ended = testing::run_crash_child("RemovalCrashChild.RemovesUntilTheCommit",
                                                       "remove:" + std::to_string(commits), folder, mark_);
    if (ended == "finished") break;
    ASSERT_EQ(ended, "stopped");
    testing::replace_folder(sandbox_.data(), killed);
    reopen();
    // A root's rows went together or not at all.
    EXPECT_EQ(rows_of(source_rows(*store_), "chunks without full text"), kNoChunkWithoutFullText);
    release();
    restart();
    EXPECT_EQ(source_rows(*store_), clean);
    release();

    testing::replace_folder(killed, sandbox_.data());
    reopen();
    ASSERT_TRUE(remove_source(imports_, folder));
    EXPECT_EQ(source_rows(*store_), clean);
    release();
  }
  EXPECT_GT(commits, 1);
}

// The vanished note's index rows go in one commit, its vault task in a
// second one on the timeline.
TEST_F(RemovalCrash, AVanishedFileLeavesWholeOrNotAtAll) {
  const fs::path gone = fs::canonical(other_ / "notes" / "a.md");
  const auto before = rows_after([] {});
  fs::remove(gone);
  const auto clean = rows_after([&] { handle_change_batch(store_access_, {gone}); });
  ASSERT_EQ(rows_of(clean, "file").size() + 1, rows_of(before, "file").size());
  ASSERT_EQ(rows_of(clean, "promise").size() + 1, rows_of(before, "promise").size());
  // The clean rows with the promises as they were before.
  auto index_side = clean;
  std::erase_if(index_side, [](const std::string& row) { return row.starts_with("promise|"); });
  for (const auto& row : rows_of(before, "promise")) index_side.push_back(row);

  testing::replace_folder(saved_, sandbox_.data());
  ASSERT_EQ(testing::run_crash_child("RemovalCrashChild.ForgetsTheVanishedFile", "vanished:1", gone, mark_), "stopped");
  reopen();
  EXPECT_EQ(source_rows(*store_), index_side);
  release();

  testing::replace_folder(saved_, sandbox_.data());
  ASSERT_EQ(testing::run_crash_child("RemovalCrashChild.ForgetsTheVanishedFile", "vanished:2", gone, mark_), "stopped");
  reopen();
  EXPECT_EQ(source_rows(*store_), clean);
}

TEST_F(RemovalCrash, StartUpRepairsFilesWhoseChunksLostTheirFullTextRows) {
  const auto whole = rows_after([] {});
  testing::replace_folder(saved_, sandbox_.data());
  reopen();
  const std::string damaged = canonical_text(work_ / "notes" / "b.md");
  {
    auto index = store_->index.lock();
    // What an earlier version left when it was killed after the first
    // statement of a removal: the chunks stay, their full-text rows are gone.
    ASSERT_TRUE(
        (*index)->db.execute("DELETE FROM chunks_fts WHERE rowid IN (SELECT c.rowid FROM chunks c JOIN files f "
                             "ON f.id = c.file WHERE f.path = ?1)",
                             damaged));
  }
  ASSERT_NE(rows_of(source_rows(*store_), "chunks without full text"), kNoChunkWithoutFullText);
  release();
  restart();
  // The start reads every root again, in no fixed order, and the two
  // repositories hold the same names: an entity row keeps the project that
  // wrote it last.
  auto without_projects = [](std::vector<std::string> rows) {
    for (auto& row : rows) {
      if (row.starts_with("entity|")) row.erase(row.rfind('|'));
    }
    return rows;
  };
  EXPECT_EQ(without_projects(source_rows(*store_)), without_projects(whole));
  auto index = store_->index.lock();
  EXPECT_EQ(testing::column_of((*index)->db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'Dana'"),
            (std::vector<std::string>{"3"}));  // work, its repository and other
}

}  // namespace
}  // namespace korvel
