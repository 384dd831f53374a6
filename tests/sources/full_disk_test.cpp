// A moment of full disk while the sources are refreshed: the failed write is
// logged, and once there is room again the session goes on writing the
// timeline (adding a repository stores its commits where another process
// reads them, removing a source works, and the write lock is free). What
// could not be written then (a changed note, a history) is written at the
// next refresh pass.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>

#include "sources/import_fixture.h"
#include "sources/startup.h"
#include "sources/watcher_test_hooks.h"
#include "support/binaries.h"
#include "support/full_disk.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

// The current time as git takes a date, so the refresh pass's recent history has it.
std::string git_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

// The disk's layer is installed as the fixture is made, before SetUp opens
// the store: every connection of the test goes through it.
class FullDiskSources : public testing::ImportTest {
 protected:
  // A repository with one commit made now, under the sandbox.
  std::string repository(const std::string& name, const std::string& message) {
    const fs::path repo = sandbox_.path() / name;
    GitSandbox::init(repo);
    GitSandbox::commit(repo, message, {{"readme.txt", "about " + name + "\n"}}, "me@example.com", git_now());
    return testing::canonical_text(repo);
  }

  // What `korvel tool timeline` finds, from a process of its own.
  std::string timeline_of_another_process() {
    auto tool = run_process({testing::kKorvel, "tool", "timeline", "{}"}, {.deadline = std::chrono::seconds(120)});
    if (!tool) return "error: " + tool.error().message;
    return tool->out + tool->err;
  }

  testing::FullDisk disk_;  // made before ImportTest's SetUp runs
};

TEST_F(FullDiskSources, AfterARefreshThatFoundTheDiskFullTheTimelineIsWrittenAgain) {
  const std::string first = repository("first", "first work");
  EXPECT_NE(command_answer("add_project", {{"path", first}}), "") << "added while there is room";

  disk_.fill("korvel.sqlite");
  refresh_pass(imports_, 1);
  disk_.free_space();
  ASSERT_GT(disk_.refused_writes(), 0) << "the refresh wrote nothing";
  EXPECT_NE(log().find("sources: git refresh failed for first: database or disk is full"), std::string::npos) << log();

  const std::string second = repository("second", "second work lands");
  EXPECT_EQ(command_answer("add_project", {{"path", second}}),
            R"({"project":"second","files":1,"commits":1,"notes":0})");
  EXPECT_NE(timeline_of_another_process().find("second work lands"), std::string::npos)
      << "the commit never reached the file";
  EXPECT_EQ(command_answer("remove_source", {{"path", first}}), "true");

  auto other = Db::open((sandbox_.data() / "korvel.sqlite").string());
  ASSERT_TRUE(other);
  sqlite3_busy_timeout(other->raw(), 0);  // a held lock fails at once
  EXPECT_TRUE(other->exec("BEGIN IMMEDIATE")) << "the application still holds the write lock";
  other->rollback();
}

// A note edited while the disk is full: the watch's batch fails, its path is
// kept, and once there is room again the next refresh pass indexes the note
// and its task.
TEST_F(FullDiskSources, ANoteEditedWhileTheDiskIsFullIsWrittenAtTheNextPass) {
  const fs::path folder = sandbox_.path() / "vault";
  testing::write_file(folder / "plans.md",
                      "# Plans\n\nfirstword\n\n- [ ] send the draft \xF0\x9F\x93\x85 2030-01-02\n");
  ASSERT_EQ(command_answer("add_project", {{"path", folder.string()}}).rfind("{\"project\"", 0), 0u);
  const std::string note = testing::canonical_text(folder / "plans.md");
  const std::string old_hash = index_rows("SELECT hash FROM files").at(0);
  std::atomic<int> batches{0};
  set_batch_observer_for_tests([&](std::size_t) { ++batches; });

  disk_.fill();
  testing::write_file(folder / "plans.md",
                      "# Plans\n\nlaterword\n\n- [ ] send the final draft \xF0\x9F\x93\x85 2030-02-03\n");
  ASSERT_TRUE(testing::eventually([&] { return batches > 0; })) << "the watch worked no batch";
  disk_.free_space();
  ASSERT_NE(log().find("sources: changed file could not be read: database or disk is full"), std::string::npos)
      << log();
  EXPECT_EQ(index_rows("SELECT hash FROM files").at(0), old_hash);

  refresh_pass(imports_, 1);
  EXPECT_TRUE(testing::eventually([&] { return index_rows("SELECT hash FROM files").at(0) != old_hash; }))
      << "the note was not written again";
  EXPECT_TRUE(testing::eventually([&] {
    return timeline_rows("SELECT text || '|' || due_at FROM promises") ==
           std::vector<std::string>{"send the final draft|2030-02-03"};
  })) << "its task was not written again";
  EXPECT_EQ(index_rows("SELECT f.path FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid JOIN files f ON "
                       "f.id = c.file WHERE chunks_fts MATCH 'laterword'"),
            std::vector<std::string>{note});
  set_batch_observer_for_tests(nullptr);
}

// The history stage of an import finds the disk full: the import answers 0
// commits, and the next refresh pass reads the whole history again (the
// commits are older than the pass's two days).
TEST_F(FullDiskSources, AHistoryThatCouldNotBeWrittenIsReadWholeAtTheNextPass) {
  const fs::path repo = sandbox_.path() / "old";
  GitSandbox::init(repo);
  for (int i = 0; i < 5; ++i) {
    GitSandbox::commit(repo, "old work " + std::to_string(i), {{"f" + std::to_string(i) + ".txt", "x\n"}},
                       "me@example.com", "2024-05-0" + std::to_string(i + 1) + "T10:00:00+00:00");
  }
  use_import_runner([this](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    return imports_.import_and_watch(*store_, path, [&](const ImportJob& job) {
      if (job.stage == ImportStage::kHistory) disk_.fill("korvel.sqlite");
      return progress(job);
    });
  });
  const std::string answer = command_answer("add_project", {{"path", repo.string()}});
  disk_.free_space();
  use_import_runner(nullptr);
  EXPECT_EQ(answer, R"({"project":"old","files":5,"commits":0,"notes":0})");
  const std::string commits = "SELECT count(*) FROM events WHERE kind = 'commit' AND project = 'old'";
  ASSERT_EQ(timeline_rows(commits).at(0), "0");

  refresh_pass(imports_, 1);
  EXPECT_EQ(timeline_rows(commits).at(0), "5");
}

}  // namespace
}  // namespace korvel
