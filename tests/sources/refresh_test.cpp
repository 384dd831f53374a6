// refresh_source, connect_source and the refresh pass of the start-up loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "app/desktop_part/commands.h"
#include "history/recall.h"
#include "history/recall_test_hooks.h"
#include "sources/import_fixture.h"
#include "sources/source_commands.h"
#include "sources/startup.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::canonical_text;
using testing::ImportTest;
using testing::recalled_decision;
using testing::ScopedEnv;
using testing::write_file;
using testing::write_source_tree;

// Checks how imported folders are kept current and how a source is connected.
// refresh_source_blocking reads one folder again on request, refresh_pass goes over the roots by
// pass number, and connect_source answers with a sentence. The folders are real files, while the
// memory program is an empty script on PATH whose answers come from the function given to
// set_recall_client. Two tests act from inside that function, to change or lock the index after a
// pass has started its recall and before it writes. Results are read from the index and the
// timeline.
std::string error_of(const Result<SourceStats>& r) { return r ? "ok" : r.error().message; }

class Refresh : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    write_source_tree(folder_, false);
    // Each tree brings four files, and the nested repository becomes a root of its own. Importing
    // the outer folder therefore gives two roots.
    write_source_tree(folder_ / "repo", true);
    use_retry_delay(10ms);
  }
  void TearDown() override {
    // The clients capture locals of the tests by reference, so none may stay installed after its
    // test.
    set_recall_client(nullptr);
    ImportTest::TearDown();
  }

  // The script only has to exist and be executable; it speaks no protocol.
  void install_memory_program() {
    write_file(bin_ / kMemoryProgram, "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ / kMemoryProgram).c_str(), 0755);
  }

  fs::path folder_ = sandbox_.path() / "work";
  fs::path bin_ = sandbox_.path() / "bin";
  // Must stay below bin_, which its initializer reads: members are constructed in the order they
  // are declared.
  ScopedEnv path_{"PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str()};
};

TEST_F(Refresh, OnlySourcesAndFailedJobsCanBeRefreshed) {
  EXPECT_EQ(error_of(refresh_source_blocking(imports_, folder_.string())), "That folder is not a source.");
  // The refusal must not have added the folder to the index.
  EXPECT_EQ(index_count("roots"), "0");
  // A failed first import can be tried again though it never became a root.
  use_import_runner([](const std::string&, const ProgressCallback&) -> Result<SourceStats> { return fail("no luck"); });
  ASSERT_TRUE(imports_.queue_import(folder_.string()));
  ASSERT_FALSE(imports_.import_with_retry(folder_.string(), [] {}));
  // Back to the real import, which is why files are counted below.
  use_import_runner(nullptr);
  auto stats = refresh_source_blocking(imports_, folder_.string());
  ASSERT_TRUE(stats) << stats.error().message;
  // Four from the folder and four from the repository inside it.
  EXPECT_EQ(stats->files, 8u);
  // While a job of the folder is queued, refreshing it is refused.
  ASSERT_TRUE(imports_.queue_import(canonical_text(folder_)));
  EXPECT_EQ(error_of(refresh_source_blocking(imports_, canonical_text(folder_))),
            "Korvel is already reading this folder.");
}

TEST_F(Refresh, AVanishedSubSourceIsRemovedBeforeTheReimport) {
  const std::string root = canonical_text(folder_), repo = canonical_text(folder_ / "repo");
  ASSERT_TRUE(import_folder_now(imports_, root, [] {}));
  fs::remove_all(folder_ / "repo");
  auto stats = refresh_source_blocking(imports_, root);
  ASSERT_TRUE(stats) << stats.error().message;
  // Only the outer folder's own four files are left.
  EXPECT_EQ(stats->files, 4u);
  EXPECT_EQ(index_rows("SELECT path FROM roots"), (std::vector<std::string>{root}));
  // The ids of these promises contain the file's path; the slash before % limits the match to
  // files inside the repository.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM promises WHERE id LIKE 'vault:" + repo + "/%'").at(0), "0");
  EXPECT_EQ(watched_roots(), (std::vector<std::string>{root}));
}

TEST_F(Refresh, ConnectSourceAnswersOneSentence) {
  // An empty token, or one that is not valid UTF-8, gets the same answer as no token. Source names
  // are case-sensitive: "notion" is known, "Notion" is not.
  struct Case {
    const char* source;
    const char* token;
    bool program;
    std::string answer;
  } cases[] = {
      {"brenlow", nullptr, false, "Not found. Install brenlow-mcp first."},
      {"brenlow", nullptr, true, "Connected. 2 decisions"},
      {"notion", "secret-token", false, "Token found, but Notion sync is not available yet. Add an exported folder."},
      {"notion", "", false, "Notion sync is not set up. Export docs to a folder and add it here."},
      {"notion", "\xff\xfe", false, "Notion sync is not set up. Export docs to a folder and add it here."},
      {"notion", nullptr, false, "Notion sync is not set up. Export docs to a folder and add it here."},
      {"Notion", "secret-token", false, "No connector for Notion"},
  };
  set_recall_client([](const fs::path&, const std::string& project) -> Result<std::vector<Event>> {
    EXPECT_EQ(project, "oblen");
    // Two events, hence the "2 decisions" in the expected answer.
    return std::vector<Event>(2);
  });
  for (const auto& c : cases) {
    ScopedEnv token("NOTION_TOKEN", c.token);
    if (c.program) install_memory_program();
    auto answer = commands().call("connect_source", Json{{"source", c.source}}).get();
    ASSERT_TRUE(answer) << c.source;
    EXPECT_EQ(*answer, c.answer) << c.source;
    // Each case starts without the program. Removing a file that is not there is no error.
    fs::remove(bin_ / kMemoryProgram);
  }
  // A recall that failed is no connection: the sentence `connect` gives.
  set_recall_client([](const fs::path&, const std::string&) -> Result<std::vector<Event>> {
    return fail("initialize: the server stopped talking");
  });
  install_memory_program();
  for (const char* command : {"connect_source", "connect"}) {
    auto answer = commands().call(command, Json{{"source", "brenlow"}}).get();
    // The command itself succeeds; the failure is told in its sentence.
    ASSERT_TRUE(answer) << command;
    EXPECT_EQ(*answer, "Not connected: initialize: the server stopped talking") << command;
  }
}

TEST_F(Refresh, RecallRunsOnEverySixthPassOnly) {
  install_memory_program();
  const std::string root = canonical_text(folder_);
  ASSERT_TRUE(import_folder_now(imports_, root, [] {}));
  std::atomic<int> calls{0};
  set_recall_client([&](const fs::path&, const std::string&) -> Result<std::vector<Event>> {
    ++calls;
    return std::vector<Event>{};
  });
  const int roots = 2;
  // Passes 0, 6 and 12 are multiples of six and recall; 1 and 5 do not. With two roots that makes
  // 3 * 2 = 6 calls.
  for (std::uint64_t pass : {0, 1, 5, 6, 12}) refresh_pass(imports_, pass);
  EXPECT_EQ(calls, 3 * roots);
}

TEST_F(Refresh, APassWritesNothingForARootThatStoppedBeingASource) {
  install_memory_program();
  const std::string root = canonical_text(folder_ / "repo");
  ASSERT_TRUE(import_folder_now(imports_, root, [] {}));
  set_recall_client([&](const fs::path&, const std::string& project) -> Result<std::vector<Event>> {
    // Everything is deleted while the recall runs, before the pass writes.
    auto index = store_->index.lock();
    // The index lock is held only until the client returns, so the pass can take it afterwards and
    // find the root gone.
    EXPECT_TRUE((*index)->db.exec("DELETE FROM roots"));
    return std::vector<Event>{recalled_decision("brenlow:late", project)};
  });
  refresh_pass(imports_, 0);
  // The recall did return this event, so its absence shows that the pass checked the root again
  // before writing.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE id = 'brenlow:late'").at(0), "0");
}

// The pass never waits for the index lock while it holds the timeline lock:
// a long index write (a watcher batch) must not stall timeline writers.
TEST_F(Refresh, APassNeverHoldsTheTimelineWhileWaitingForTheIndex) {
  install_memory_program();
  const std::string root = canonical_text(folder_ / "repo");
  ASSERT_TRUE(import_folder_now(imports_, root, [] {}));
  // They fix the order: the recall starts, the test takes the index lock, and only then does the
  // recall return.
  std::promise<void> in_recall, index_taken;
  std::shared_future<void> taken = index_taken.get_future().share();
  set_recall_client([&](const fs::path&, const std::string& project) -> Result<std::vector<Event>> {
    // One root is imported, so the client runs once; a second set_value would throw.
    in_recall.set_value();
    taken.wait();
    return std::vector<Event>{recalled_decision("brenlow:1", project)};
  });
  std::thread pass([this] { refresh_pass(imports_, 0); });
  in_recall.get_future().wait();
  auto index = store_->index.lock();  // a long index write begins
  ASSERT_TRUE(index);
  index_taken.set_value();
  std::this_thread::sleep_for(200ms);  // lets the pass reach its next lock
  auto writer = std::async(std::launch::async, [this] { return store_->timeline.lock().has_value(); });
  // The time limit turns a stall into a failed check instead of a test that hangs.
  const bool not_stalled = writer.wait_for(20s) == std::future_status::ready;
  // Has to come before the join: the pass needs the index lock to finish, so joining first would
  // wait forever.
  index->unlock();
  pass.join();
  EXPECT_TRUE(not_stalled) << "a timeline writer waited behind the index lock";
  EXPECT_TRUE(writer.get());
  // The pass was only delayed: its event is written once the index is free.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE id = 'brenlow:1'").at(0), "1");
}

TEST_F(Refresh, APassAddsRecentCommitsAndMergesTermsWithoutCopies) {
  const fs::path repo = folder_ / "repo";
  const std::string root = canonical_text(repo);
  ASSERT_TRUE(import_folder_now(imports_, root, [] {}));
  char now[32];
  const std::time_t t = std::time(nullptr);
  // The commit gets the current time in UTC, so that it counts as recent.
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&t));
  testing::GitSandbox::commit(repo, "recent work", {{"new.txt", "x"}}, "me@example.com", now);
  refresh_pass(imports_, 1);
  // The commit made with the source tree and the new one, each present once.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE kind = 'commit' AND project = 'repo'").at(0), "2");
  std::size_t size = 0;
  {
    // The inner block gives the dictionary lock back before the second pass, which merges terms
    // into the same dictionary.
    auto dictionary = store_->dictionary.lock();
    size = (*dictionary)->size();
  }
  refresh_pass(imports_, 2);
  auto dictionary = store_->dictionary.lock();
  // Nothing changed between the two passes, so merging the same terms again must not make the
  // dictionary grow.
  EXPECT_EQ((*dictionary)->size(), size);
}

}  // namespace
}  // namespace korvel
