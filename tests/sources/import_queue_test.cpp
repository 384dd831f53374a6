// The import queue with a stand-in import: registry states and sentences,
// the retry, cancellation, progress throttling, the event's form, and the
// utility priority.
#include "sources/import_queue.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/desktop_part/commands.h"
#include "platform/thread_priority.h"
#include "sources/import_fixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ImportTest;

// Drives the import queue with import functions supplied by the tests, so retries, cancels and
// progress can be checked without reading real folders. A test that runs an import installs its
// runner, registers the folder with queue_import, then calls import_with_retry itself, on its own
// thread or through std::async. The outcome is read back from the returned Result, the job
// snapshot, the log and the events sent. The comparison of paths that cancelling relies on is also
// checked directly, without a queue.
ImportJob report(const std::string& path, ImportStage stage, std::uint64_t done, std::uint64_t total) {
  // Positional fields: path, project, error, stage, done, total, files, commits, notes. `done`
  // fills the file count too, so report(path, kFiles, 1, 9) says one of nine done and one file.
  return ImportJob{path, "p", std::nullopt, stage, done, total, done, 0, 0};
}

class QueueTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    fs::create_directories(folder_);
    // A test whose first attempt fails sits through this wait, so it is kept short.
    use_retry_delay(50ms);
  }

  // Looks for an exact path in a fresh snapshot. A removed job gives "absent", so presence and
  // stage can be checked with one comparison.
  std::string stage_of(const std::string& path) {
    for (const auto& job : imports_.jobs_snapshot()) {
      if (job.path == path) return std::string(import_stage_name(job.stage));
    }
    return "absent";
  }

  // Can use sandbox_ here because base class members are constructed first; the directory itself
  // is only made in SetUp.
  std::string folder_ = (sandbox_.path() / "folder").string();
};

TEST_F(QueueTest, QueueingAnswersItsSentences) {
  const std::string file = (sandbox_.path() / "file.txt").string();
  testing::write_file(file, "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {file, file + " is not a folder"},
      {folder_ + "/missing", folder_ + "/missing is not a folder"},
      {folder_, ""},
      {folder_, "Korvel is already reading this folder."},
  };
  // The order of the cases matters: the third queues the folder, and that makes the fourth a
  // duplicate.
  for (const auto& c : cases) {
    auto st = imports_.queue_import(c.path);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.path;
  }
  // Four calls leave one job: neither the refused paths nor the duplicate added an entry.
  ASSERT_EQ(imports_.jobs_snapshot().size(), 1u);
  EXPECT_EQ(imports_.jobs_snapshot()[0], (ImportJob{folder_, "folder"}));
}

TEST_F(QueueTest, RegistryIsSentWithKeysInOrderAndNullForNoError) {
  EXPECT_EQ(dump_json(serialize_import_jobs({})), "[]");
  ImportJob failed{"/a", "a", "boom", ImportStage::kFailed, 1, 2, 3, 4, 5};
  // Compared as text because the order of the keys is part of the check.
  EXPECT_EQ(
      dump_json(serialize_import_jobs({ImportJob{"/b", "b"}, failed})),
      R"([{"path":"/b","stage":"queued","project":"b","done":0,"total":0,"files":0,"commits":0,"notes":0,"error":null},)"
      R"({"path":"/a","stage":"failed","project":"a","done":1,"total":2,"files":3,"commits":4,"notes":5,"error":"boom"}])");
  ASSERT_TRUE(imports_.queue_import(folder_));
  auto answer = commands().call("index_jobs").get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0]["path"], folder_);
}

TEST_F(QueueTest, FailingTwiceLeavesOneFailedJobWithTheSecondError) {
  int attempt = 0;
  use_import_runner([&](const std::string&, const ProgressCallback&) -> Result<SourceStats> {
    // Numbering the attempts shows which error is kept: "error 1" from the first, "error 2" from
    // the retry.
    return fail("error " + std::to_string(++attempt));
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  auto result = imports_.import_with_retry(folder_, imports_.emitter());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error 2");
  auto jobs = imports_.jobs_snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].stage, ImportStage::kFailed);
  EXPECT_EQ(jobs[0].error, "error 2");
  // The first error is in neither the result nor the job, so the log is where it can still be
  // found.
  EXPECT_NE(log().find("sources: import of " + folder_ + " stopped: error 1; trying again"), std::string::npos);
  EXPECT_NE(log().find("sources: import of " + folder_ + " stopped again: error 2"), std::string::npos);
  // A failed job is replaced by a fresh one at the end of the list.
  ASSERT_TRUE(imports_.queue_import(folder_));
  EXPECT_EQ(stage_of(folder_), "queued");
  EXPECT_EQ(imports_.jobs_snapshot().size(), 1u);
}

TEST_F(QueueTest, SuccessOnTheRetryRemovesTheJob) {
  int attempt = 0;
  use_import_runner([&](const std::string&, const ProgressCallback&) -> Result<SourceStats> {
    if (++attempt == 1) return fail("flaky");
    return SourceStats{"folder", 3, 0, 0};
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  auto result = imports_.import_with_retry(folder_, imports_.emitter());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->files, 3u);
  // A finished import leaves the list; only failed ones stay behind with their error.
  EXPECT_EQ(stage_of(folder_), "absent");
}

TEST_F(QueueTest, AnExceptionMarksTheJobFailedInsteadOfDroppingIt) {
  use_import_runner([](const std::string&, const ProgressCallback&) -> Result<SourceStats> {
    throw std::runtime_error("disk vanished");
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  // The exception has to become an error Result inside this call. If it escaped, the checks below
  // would never run.
  auto result = imports_.import_with_retry(folder_, imports_.emitter());
  ASSERT_FALSE(result);
  const std::string sentence = "The import of " + folder_ + " stopped unexpectedly: disk vanished";
  EXPECT_EQ(result.error().message, sentence);
  auto jobs = imports_.jobs_snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].stage, ImportStage::kFailed);
  EXPECT_EQ(jobs[0].error, sentence);
  EXPECT_NE(log().find("panic: import of " + folder_ + ": disk vanished"), std::string::npos);
  // The import lock was released: the next import runs.
  use_import_runner([](const std::string&, const ProgressCallback&) -> Result<SourceStats> { return SourceStats{}; });
  ASSERT_TRUE(imports_.queue_import(folder_));
  EXPECT_TRUE(imports_.import_with_retry(folder_, imports_.emitter()));
}

TEST_F(QueueTest, CancellingDuringTheRetryWaitRemovesTheJob) {
  use_retry_delay(60s);  // ended by the cancel, not by the clock
  // Tells the test thread that the first attempt has been made, so the cancel cannot come before
  // it.
  std::promise<void> failed_once;
  int attempts = 0;
  use_import_runner([&](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    (void)progress(report(path, ImportStage::kFiles, 0, 3));
    // Set on the first attempt only, since a second set_value on the same promise throws.
    if (++attempts == 1) failed_once.set_value();
    return fail("first failure");
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  // Needs its own thread because the call blocks through the retry wait while this one cancels.
  auto run = std::async(std::launch::async, [&] { return imports_.import_with_retry(folder_, imports_.emitter()); });
  failed_once.get_future().wait();
  // The running job is not removed, only put on the cancel list.
  EXPECT_TRUE(imports_.cancel_index_jobs(folder_).empty());
  // Would take the full sixty seconds if the cancel did not end the wait. It also makes reading
  // `attempts` below free of a race, as the other thread is done.
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(attempts, 1);  // the second attempt answered "cancelled" before running
  EXPECT_EQ(stage_of(folder_), "absent");
  // The entry on the cancel list is gone once the run has ended, so it cannot cancel a later
  // import of the same folder.
  EXPECT_FALSE(imports_.import_cancelled(folder_));
  EXPECT_NE(log().find("sources: import of " + folder_ + " cancelled"), std::string::npos);
}

TEST_F(QueueTest, ProgressEventsAreThrottledButStageEndsAlwaysGoOut) {
  use_manual_clock();  // no time passes between the reports
  use_import_runner([](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    // `done` goes from 0 to 49 of 50, so none of these ends the stage. Holding back an event must
    // not look like a cancel: the answer stays true.
    for (std::uint64_t i = 0; i < 50; ++i) EXPECT_TRUE(progress(report(path, ImportStage::kFiles, i, 50)));
    // Here `done` equals `total`, which marks the end of the stage and gets past the throttle.
    EXPECT_TRUE(progress(report(path, ImportStage::kFiles, 50, 50)));
    EXPECT_TRUE(progress(report(path, ImportStage::kNames, 7, 7)));
    return SourceStats{};
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  ASSERT_TRUE(imports_.import_with_retry(folder_, imports_.emitter()));
  // 51 reports within 250 ms: only the two stage ends, then the finish.
  EXPECT_EQ(event_stages(), (std::vector<std::string>{"files", "names", "[]"}));
}

TEST_F(QueueTest, ProgressAfterTheIntervalIsSent) {
  use_manual_clock();
  use_import_runner([this](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    // Even the first report of a run is held back until the interval has passed, so the clock has
    // to move before it.
    advance_clock(kProgressInterval + 1ms);
    EXPECT_TRUE(progress(report(path, ImportStage::kFiles, 1, 9)));
    EXPECT_TRUE(progress(report(path, ImportStage::kFiles, 2, 9)));  // too soon after the last one
    return SourceStats{};
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  ASSERT_TRUE(imports_.import_with_retry(folder_, imports_.emitter()));
  auto sent = emitter_->sent();
  // One event for the first report and one for the finish, whose job list is empty because the job
  // was removed.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload[0]["done"], 1);
  EXPECT_EQ(sent[1].payload, Json::array());
}

TEST_F(QueueTest, AFalseProgressAnswerFollowsTheCancelList) {
  use_import_runner([&](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
    EXPECT_TRUE(progress(report(path, ImportStage::kFiles, 0, 2)));
    (void)imports_.cancel_index_jobs(folder_);
    // The same call now answers false. The runner learns of the cancel by reporting progress, and
    // has to stop by itself.
    EXPECT_FALSE(progress(report(path, ImportStage::kFiles, 1, 2)));
    return fail("stopped");
  });
  ASSERT_TRUE(imports_.queue_import(folder_));
  auto result = imports_.import_with_retry(folder_, imports_.emitter());
  ASSERT_FALSE(result);
  // The runner's own "stopped" is replaced, because the folder is on the cancel list; for the same
  // reason no retry follows.
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(log().find("trying again"), std::string::npos);
}

TEST_F(QueueTest, ImportsRunOneAtATimeAtTheUtilityPriority) {
  auto before = current_thread_priority();
  ASSERT_TRUE(before);
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<int> batch_policy{0};
  use_import_runner([&](const std::string&, const ProgressCallback&) -> Result<SourceStats> {
    // Increment and test are one atomic step, so an import that enters while another is inside
    // sees 2 and is counted.
    if (++running > 1) ++overlap;
    if (auto now = current_thread_priority(); now && now->policy == SCHED_BATCH) ++batch_policy;
    // Keeps the import inside long enough for the other thread to run into it if nothing held it
    // back.
    std::this_thread::sleep_for(20ms);
    --running;
    return SourceStats{};
  });
  const std::string second = (sandbox_.path() / "second").string();
  fs::create_directories(second);
  ASSERT_TRUE(imports_.queue_import(folder_));
  ASSERT_TRUE(imports_.queue_import(second));
  auto a = std::async(std::launch::async, [&] { return imports_.import_with_retry(folder_, imports_.emitter()); });
  auto b = std::async(std::launch::async, [&] { return imports_.import_with_retry(second, imports_.emitter()); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(overlap, 0);
  // Both runs saw the batch policy, one count for each folder.
  EXPECT_EQ(batch_policy, 2);
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
  // This thread ran no import: unchanged. The priority of an import thread
  // comes back after its run (checked on this thread next).
  use_import_runner([](const std::string&, const ProgressCallback&) -> Result<SourceStats> { return SourceStats{}; });
  ASSERT_TRUE(imports_.queue_import(folder_));
  ASSERT_TRUE(imports_.import_with_retry(folder_, imports_.emitter()));
  auto after = current_thread_priority();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->policy, before->policy);
  EXPECT_EQ(after->io_priority, before->io_priority);
}

TEST_F(QueueTest, CancelPicksWholePathComponents) {
  for (const char* name : {"folder/a", "folder/a/b", "folder-two"}) fs::create_directories(sandbox_.path() / name);
  const std::string a = folder_ + "/a", ab = folder_ + "/a/b", two = folder_ + "-two";
  for (const auto& path : {a, ab, two}) ASSERT_TRUE(imports_.queue_import(path));
  // The folder itself was never queued; jobs below it are still picked. "folder-two" shares the
  // leading text but is a different component, so it stays.
  auto removed = imports_.cancel_index_jobs(folder_);
  EXPECT_EQ(removed, (std::vector<std::string>{a, ab}));
  EXPECT_EQ(stage_of(two), "queued");
  EXPECT_FALSE(imports_.import_cancelled(two));
  // A waiting job is taken off the list and its path also goes on the cancel list.
  EXPECT_TRUE(imports_.import_cancelled(a));
}

// A trailing slash on the folder changes nothing, "/a/bc" is not inside "/a/b", a parent is not
// below its child, and an empty folder contains nothing.
TEST(IsAtOrBelow, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool expected;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/a/b", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_at_or_below(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace korvel
