// delete_everything: what goes, what stays, the imports it stops and waits
// for, and a restart afterwards that brings nothing back.
#include "app/delete_everything.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/desktop_part/commands.h"
#include "base/data_dir.h"
#include "history/project_name.h"
#include "history/talk_index.h"
#include "sources/import_fixture.h"
#include "sources/source_commands.h"
#include "sources/startup.h"
#include "sources/vault.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ImportTest;
using testing::read_file;
using testing::write_file;

// Tests reach the wipe by two routes: through the command table with run_command(), which checks
// the answer a caller gets, or by calling delete_everything(imports_) directly when only the
// effects matter.
class DeleteEverything : public ImportTest {
 protected:
  Result<Json> run_command() { return commands().call("delete_everything").get(); }

  // The timeline stays locked until this returns, so a test can start the wipe right after it. A
  // failed ASSERT here leaves only the helper: the test is marked failed but runs on.
  void exec_timeline(const std::string& sql) {
    auto db = store_->timeline.lock();
    ASSERT_TRUE((*db)->exec(sql)) << sql;
  }
};

// With no sources, names file or recordings to remove, the command still succeeds, with JSON null
// rather than an error.
TEST_F(DeleteEverything, AnEmptyStoreAnswersNull) {
  auto answer = run_command();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
}

TEST_F(DeleteEverything, EmptiesSourcesTimelineAndRecordingsAndKeepsTheRest) {
  for (const char* name : {"one", "two"}) {
    testing::write_source_tree(sandbox_.path() / name, true);
    ASSERT_TRUE(import_folder_now(imports_, (sandbox_.path() / name).string(), [] {}));
  }
  // "three" is queued but not run, so the wipe also has a waiting job to drop; the empty jobs
  // snapshot below checks that.
  fs::create_directories(sandbox_.path() / "three");
  ASSERT_TRUE(imports_.queue_import((sandbox_.path() / "three").string()));
  // `forgotten` gets one row that must survive, while the `sessions` row must go. IF NOT EXISTS
  // lets the insert work whether or not the store has made the table already.
  exec_timeline(
      "CREATE TABLE IF NOT EXISTS forgotten (since INTEGER NOT NULL, until INTEGER NOT NULL);"
      "INSERT INTO forgotten VALUES (1, 2);"
      "INSERT INTO sessions (id, started_at) VALUES ('s1', '2024-01-01T00:00:00Z');");
  write_file(sandbox_.data() / "identity.json", R"({"emails": ["me@example.com"], "logins": []})");
  write_file(sandbox_.data() / "names.json", R"({"/x": "X"})");
  write_file(sandbox_.data() / "Recordings" / "call.mp4", "audio");
  {
    // The inner scope releases the lock and closes this handle before the command works on the
    // same file.
    auto index = TalkIndex::open(sandbox_.data() / "talk.sqlite");
    auto talk = index->lock();
    ASSERT_TRUE(talk);
    ASSERT_TRUE(
        (*talk)->exec("INSERT INTO rows (id, path) VALUES (1, '/a.jsonl'); INSERT INTO talk_fts (rowid, text) "
                      "VALUES (1, 'hello'); INSERT INTO seen VALUES ('/a.jsonl', 1, 2);"));
  }
  // The imports must have left events behind, or the zero counts after the wipe would prove
  // nothing.
  ASSERT_NE(timeline_rows("SELECT count(*) FROM events").at(0), "0");

  auto answer = run_command();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
  for (const char* table : {"roots", "files", "chunks", "chunks_fts"}) EXPECT_EQ(index_count(table), "0") << table;
  for (const char* table : {"events", "promises", "entities", "sessions", "examples"}) {
    EXPECT_EQ(timeline_rows(std::string("SELECT count(*) FROM ") + table).at(0), "0") << table;
  }
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM forgotten").at(0), "1");
  EXPECT_EQ(read_file(sandbox_.data() / "identity.json"), R"({"emails": ["me@example.com"], "logins": []})");
  EXPECT_FALSE(fs::exists(sandbox_.data() / "names.json"));  // custom names go with their sources
  EXPECT_FALSE(fs::exists(sandbox_.data() / "Recordings"));
  // The talk index is emptied, not removed: these counts need its tables to be there still.
  auto talk = Db::open((sandbox_.data() / "talk.sqlite").string());
  for (const char* table : {"talk_fts", "rows", "seen"}) {
    EXPECT_EQ(testing::column_of(*talk, std::string("SELECT count(*) FROM ") + table).at(0), "0") << table;
  }
  // What the store holds in memory must be emptied along with the database rows, or searches in
  // the running process could still find deleted text.
  auto dictionary = store_->dictionary.lock();
  EXPECT_EQ((*dictionary)->size(), 0u);
  auto index = store_->index.lock();
  EXPECT_TRUE((*index)->vectors.empty());
  EXPECT_TRUE(vault_infos().lock_anyway()->empty());
}

TEST_F(DeleteEverything, NothingComesBackAtTheNextStart) {
  const fs::path folder = sandbox_.path() / "one";
  testing::write_source_tree(folder, true);
  ASSERT_TRUE(import_folder_now(imports_, folder.string(), [] {}));
  {
    // File rows of a folder that never got a roots row would be resumed.
    auto index = store_->index.lock();
    ASSERT_TRUE((*index)->db.exec("INSERT INTO files (path, root, hash) VALUES ('/stray/a.md', '/stray', 'h')"));
  }
  ASSERT_TRUE(delete_everything(imports_));
  // Restart: a new store over the same files, then the start-up.
  auto reopened = open_store(sandbox_.data(), stand_in_.model());
  ASSERT_TRUE(reopened) << reopened.error().message;
  use_store(*reopened);
  // Emptying the log first means that a "resuming" found below can only come from this start-up.
  testing::write_file(sandbox_.data() / "launch.log", "");
  ASSERT_TRUE(bring_up_sources(imports_));
  EXPECT_EQ(log().find("resuming"), std::string::npos);
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
  EXPECT_EQ(index_count("roots"), "0");
  EXPECT_EQ(index_count("files"), "0");
}

TEST_F(DeleteEverything, AFolderAddedAgainComesBackUnderItsOwnName) {
  const fs::path folder = sandbox_.path() / "atlas";
  testing::write_source_tree(folder, true);
  ASSERT_TRUE(import_folder_now(imports_, folder.string(), [] {}));
  ASSERT_TRUE(write_names_file(folder, "Old name"));
  ASSERT_EQ(project_name(folder), "Old name");
  ASSERT_TRUE(delete_everything(imports_));
  // With the custom name gone, the name falls back to the folder's own, "atlas".
  EXPECT_EQ(project_name(folder), "atlas");
  ASSERT_TRUE(import_folder_now(imports_, folder.string(), [] {}));
  // Both counts are needed: no events under "Old name" would also hold if the second import had
  // written none.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE project = 'Old name'").at(0), "0");
  EXPECT_NE(timeline_rows("SELECT count(*) FROM events WHERE project = 'atlas'").at(0), "0");
}

TEST_F(DeleteEverything, ARunningImportEndsBeforeAnythingIsDeleted) {
  const fs::path folder = sandbox_.path() / "slow";
  fs::create_directories(folder);
  std::promise<void> started;
  std::atomic<bool> ended{false};
  use_import_runner([&](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    started.set_value();
    while (progress(ImportJob{path, "slow", std::nullopt, ImportStage::kFiles, 0, 9})) std::this_thread::sleep_for(5ms);
    // A write that lands after the cancel: it must not outlive the wipe.
    std::this_thread::sleep_for(100ms);
    auto index = store_->index.lock();
    EXPECT_TRUE((*index)->db.exec("INSERT INTO files (path, root, hash) VALUES ('/late/a.md', '/late', 'h')"));
    // Set after the late insert, so a true `ended` means the row was already written when the wipe
    // returned.
    ended = true;
    return fail("stopped");
  });
  ASSERT_TRUE(imports_.queue_import(folder.string()));
  // std::launch::async forces a thread of its own; a deferred run would not start before get(),
  // and the wait on `started` would hang.
  auto run = std::async(std::launch::async, [&] { return imports_.import_with_retry(folder.string(), [] {}); });
  started.get_future().wait();
  ASSERT_TRUE(delete_everything(imports_));
  // The wipe has to wait for the runner, not just cancel it: the late row lands at least 100 ms
  // after the cancel and must still be gone.
  EXPECT_TRUE(ended);
  EXPECT_EQ(index_count("files"), "0");
  auto result = run.get();
  ASSERT_FALSE(result);
  // The caller sees "cancelled", not the runner's own "stopped".
  EXPECT_EQ(result.error().message, "cancelled");
}

TEST_F(DeleteEverything, ARecordingsLinkIsRemovedButNotItsTarget) {
  const fs::path elsewhere = sandbox_.path() / "elsewhere";
  write_file(elsewhere / "keep.mp4", "x");
  fs::create_directory_symlink(elsewhere, sandbox_.data() / "Recordings");
  ASSERT_TRUE(delete_everything(imports_));
  // symlink_status looks at the link itself. A plain exists() follows it, so it would also be
  // false for a link left dangling after its target was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox_.data() / "Recordings")));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.mp4"));
}

}  // namespace
}  // namespace korvel
