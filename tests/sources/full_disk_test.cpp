// A moment of full disk while the sources are refreshed: the failed write is
// logged, and once there is room again the session goes on writing the
// timeline (adding a repository stores its commits where another process
// reads them, removing a source works, and the write lock is free).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>

#include "sources/import_fixture.h"
#include "sources/startup.h"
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
  refresh_pass(store_access_, 1);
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

}  // namespace
}  // namespace korvel
