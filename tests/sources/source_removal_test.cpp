// Adding, removing and cancelling sources through the application's command table (the test's own),
// with nested roots and import jobs in every stage (a stand-in import holds
// a chosen folder in a chosen stage until it is cancelled or released).
#include "sources/source_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "sources/file_index.h"
#include "sources/import_fixture.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::command_answer;

class SourceRemoval : public testing::ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    use_retry_delay(10ms);
    for (const auto* name : {"w/a", "w/b/c", "w2", "other/a"}) fs::create_directories(sandbox_.path() / name);
    w_ = testing::canonical_text(sandbox_.path() / "w");
    a_ = w_ + "/a";
    c_ = w_ + "/b/c";
    w2_ = testing::canonical_text(sandbox_.path() / "w2");
    other_a_ = testing::canonical_text(sandbox_.path() / "other/a");
  }

  void TearDown() override {
    release_.store(true);
    if (held_.joinable()) held_.join();
    ImportTest::TearDown();
  }

  // A root with one indexed file, an event, an entity and a vault task;
  // `indexed` tells whether its first import finished.
  void add_root(const std::string& root, bool indexed = true) {
    {
      auto index = store_->index.lock();
      ASSERT_TRUE(index);
      Db& db = (*index)->db;
      ASSERT_TRUE(store_file_chunks(db, root, "local", root + "/f.txt", "h", {Chunk{"words"}}, {hash_embedding("w")}));
      ASSERT_TRUE(save_root(db, root, "local", "m", "1"));
      if (!indexed) {
        ASSERT_TRUE(db.execute("UPDATE roots SET indexed_at = NULL WHERE path = ?1", root));
      }
      ASSERT_TRUE(load_vectors(**index));
    }
    const std::string project = project_name(root);
    auto db = store_->timeline.lock();
    ASSERT_TRUE(
        (*db)->execute("INSERT OR IGNORE INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) "
                       "VALUES (?1, '2024-01-01T00:00:00Z', 'commit', ?2, 'me', 'x', 'git', 'r')",
                       "git:" + project + ":1", project));
    ASSERT_TRUE((*db)->execute(
        "INSERT OR IGNORE INTO entities (text, kind, ref, project) VALUES (?1, 'project', ?1, ?1)", project));
    ASSERT_TRUE((*db)->execute("INSERT OR IGNORE INTO promises (id, text, at_ms, status) VALUES (?1, 't', 0, 'open')",
                               "vault:" + root + "/n.md#1"));
  }

  std::vector<std::string> roots() {
    auto rows = index_rows("SELECT path FROM roots ORDER BY path");
    for (auto& row : rows) row = row.substr(sandbox_.path().string().size());  // short, readable
    return rows;
  }

  std::vector<std::string> job_paths() {
    std::vector<std::string> out;
    for (const auto& job : imports_.jobs_snapshot()) {
      out.push_back(job.path.substr(sandbox_.path().string().size()) + ":" + std::string(import_stage_name(job.stage)));
    }
    return out;
  }

  // Runs the import of `path` on a thread of its own; the stand-in import
  // reports `stage`, holds there until released, and only then looks for a
  // cancel (so a cancelled job stays visible until finish_held). Other
  // folders import at once with 1 file, 2 commits and 3 notes.
  void hold(const std::string& path, ImportStage stage) {
    auto reported = std::make_shared<std::promise<void>>();
    auto reached = reported->get_future();
    use_import_runner(
        [this, path, stage, reported](const std::string& p, const ProgressCallback& progress) -> Result<SourceStats> {
          if (p != path) return SourceStats{project_name(p), 1, 2, 3};
          ImportJob job{p, project_name(p), std::nullopt, stage};
          (void)progress(job);  // the cancel is looked at after the release
          reported->set_value();
          while (!release_.load()) std::this_thread::sleep_for(5ms);
          if (!progress(job)) return fail("stopped");
          return SourceStats{project_name(p), 10, 20, 30};
        });
    ASSERT_TRUE(imports_.queue_import(path));
    held_ = std::thread([this, path] { held_result_ = imports_.import_with_retry(path, imports_.emitter()); });
    ASSERT_EQ(reached.wait_for(30s), std::future_status::ready);
  }

  std::string finish_held() {
    release_.store(true);
    held_.join();
    return held_result_ ? "ok" : held_result_.error().message;
  }

  std::string w_, a_, c_, w2_, other_a_;
  std::atomic<bool> release_{false};
  std::thread held_;
  Result<SourceStats> held_result_ = fail("not run");
};

TEST_F(SourceRemoval, RemovingAFolderTakesEveryRootInsideItAndNothingBeside) {
  ASSERT_TRUE(write_names_file(c_, "Cee"));
  for (const auto& root : {w_, a_, c_, w2_, other_a_}) add_root(root);
  EXPECT_EQ(command_answer("remove_source", {{"path", w_}}), "true");
  EXPECT_EQ(roots(), (std::vector<std::string>{"/other/a", "/w2"}));
  EXPECT_EQ(index_rows("SELECT count(*) FROM files"), std::vector<std::string>{"2"});
  // /other/a still shows the name "a": its events and entities stay; the
  // vault tasks of the removed folders go all the same.
  EXPECT_EQ(timeline_rows("SELECT id FROM events ORDER BY id"), (std::vector<std::string>{"git:a:1", "git:w2:1"}));
  EXPECT_EQ(timeline_rows("SELECT project FROM entities ORDER BY project"), (std::vector<std::string>{"a", "w2"}));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM promises"), std::vector<std::string>{"2"});
  EXPECT_EQ(project_name(c_), "c");      // its names.json entry went with it, and its rows under "Cee"
  EXPECT_FALSE(event_stages().empty());  // the pages were told
  // A folder that neither is nor holds a root is removed without complaint.
  EXPECT_EQ(command_answer("remove_source", {{"path", w_ + "/nothing"}}), "true");
}

TEST_F(SourceRemoval, RemovingWaitsForEveryJobInsideExceptFailedOnes) {
  for (ImportStage stage : {ImportStage::kQueued, ImportStage::kFiles, ImportStage::kNames, ImportStage::kHistory,
                            ImportStage::kAgents, ImportStage::kDone, ImportStage::kFailed}) {
    SCOPED_TRACE(import_stage_name(stage));
    make_queue();  // a new, empty queue
    for (const auto& root : {w_, a_, c_}) add_root(root);
    release_.store(false);
    if (stage == ImportStage::kQueued) {
      ASSERT_TRUE(imports_.queue_import(c_));
    } else if (stage == ImportStage::kFailed) {
      ASSERT_TRUE(imports_.queue_import(c_));
      imports_.finish_import(c_, "it broke", [] {});
    } else {
      hold(c_, stage);
    }
    ASSERT_TRUE(imports_.queue_import(w2_));  // beside the folder: never in the way
    const bool failed = stage == ImportStage::kFailed;
    EXPECT_EQ(command_answer("remove_source", {{"path", w_}}),
              failed ? "true" : "error: Korvel is still reading this folder.");
    EXPECT_EQ(roots(), failed ? std::vector<std::string>{} : (std::vector<std::string>{"/w", "/w/a", "/w/b/c"}));
    EXPECT_EQ(job_paths(),
              failed ? std::vector<std::string>{"/w2:queued"}
                     : (std::vector<std::string>{"/w/b/c:" + std::string(import_stage_name(stage)), "/w2:queued"}));
    if (held_.joinable()) {
      EXPECT_EQ(finish_held(), "ok");
    }
  }
}

TEST_F(SourceRemoval, AnEmptyOrRelativePathActsOnNothing) {
  for (const auto& root : {w_, a_}) add_root(root);
  ASSERT_TRUE(imports_.queue_import(a_));
  const auto cwd = fs::current_path();
  fs::current_path(sandbox_.path());  // so "w" would name a real folder
  for (const char* path : {"", "w", ".", "./w", "w/a"}) {
    EXPECT_EQ(command_answer("remove_source", {{"path", path}}), "error: That folder is not a source.") << path;
    EXPECT_EQ(command_answer("index_cancel", {{"path", path}}), "true") << path;
  }
  fs::current_path(cwd);
  EXPECT_EQ(roots(), (std::vector<std::string>{"/w", "/w/a"}));
  EXPECT_EQ(job_paths(), std::vector<std::string>{"/w/a:queued"});
  EXPECT_FALSE(imports_.import_cancelled(a_));
}

TEST_F(SourceRemoval, CancellingTreatsEachJobStageItsOwnWay) {
  struct Case {
    ImportStage stage;
    bool leaves_registry;
    bool marked;  // on the cancel list
  } cases[] = {{ImportStage::kQueued, true, true},
               {ImportStage::kFiles, false, true},
               {ImportStage::kHistory, false, true},
               {ImportStage::kFailed, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(import_stage_name(c.stage));
    make_queue();  // a new, empty queue
    release_.store(false);
    add_root(c_, /*indexed=*/true);
    if (c.stage == ImportStage::kQueued) {
      ASSERT_TRUE(imports_.queue_import(c_));
    } else if (c.stage == ImportStage::kFailed) {
      ASSERT_TRUE(imports_.queue_import(c_));
      imports_.finish_import(c_, "it broke", [] {});
    } else {
      hold(c_, c.stage);
    }
    EXPECT_EQ(command_answer("index_cancel", {{"path", w_}}), "true");
    EXPECT_EQ(job_paths().empty(), c.leaves_registry);
    EXPECT_EQ(imports_.import_cancelled(c_), c.marked);
    EXPECT_EQ(roots(), std::vector<std::string>{"/w/b/c"});  // indexed before: it stays a source
    if (held_.joinable()) {
      EXPECT_EQ(finish_held(), "cancelled");
      EXPECT_EQ(roots(), std::vector<std::string>{"/w/b/c"});
    }
  }
}

// A link to a source (or to a folder above one) reaches the source when
// removing and cancelling, as when adding; a source whose own folder was
// since replaced by a link is still removed under its name, alone.
TEST_F(SourceRemoval, ALinkToASourceIsFollowedAsWhenAdding) {
  for (const auto& root : {w2_, other_a_}) add_root(root);
  fs::create_directory_symlink(sandbox_.path() / "w2", sandbox_.path() / "to-w2");
  fs::create_directory_symlink(sandbox_.path() / "other", sandbox_.path() / "to-other");

  EXPECT_EQ(command_answer("remove_source", {{"path", (sandbox_.path() / "to-w2").string()}}), "true");
  EXPECT_EQ(roots(), std::vector<std::string>{"/other/a"});

  add_root(c_, /*indexed=*/false);
  hold(c_, ImportStage::kFiles);
  fs::create_directory_symlink(sandbox_.path() / "w" / "b", sandbox_.path() / "to-b");
  EXPECT_EQ(command_answer("index_cancel", {{"path", (sandbox_.path() / "to-b").string()}}), "true");
  EXPECT_TRUE(imports_.import_cancelled(c_));
  EXPECT_EQ(finish_held(), "cancelled");

  // /w2 is a source again, its folder moved away and a link to /other left in its place.
  add_root(w2_);
  fs::rename(sandbox_.path() / "w2", sandbox_.path() / "w2-moved");
  fs::create_directory_symlink(sandbox_.path() / "other" / "a", sandbox_.path() / "w2");
  EXPECT_EQ(command_answer("remove_source", {{"path", w2_}}), "true");
  EXPECT_EQ(roots(), std::vector<std::string>{"/other/a"});
  // Through a link whose folder is gone, the text is all there is: nothing is a source there.
  fs::remove(sandbox_.path() / "to-other");
  fs::create_directory_symlink(sandbox_.path() / "gone", sandbox_.path() / "to-other");
  EXPECT_EQ(command_answer("remove_source", {{"path", (sandbox_.path() / "to-other").string()}}), "true");
  EXPECT_EQ(roots(), std::vector<std::string>{"/other/a"});
}

TEST_F(SourceRemoval, CancellingAFailedFirstImportForgetsTheFolder) {
  add_root(a_, /*indexed=*/false);
  add_root(c_, /*indexed=*/true);
  for (const auto& path : {a_, c_}) {
    ASSERT_TRUE(imports_.queue_import(path));
    imports_.finish_import(path, "it broke", [] {});
  }
  EXPECT_EQ(command_answer("index_cancel", {{"path", w_}}), "true");
  EXPECT_EQ(roots(), std::vector<std::string>{"/w/b/c"});
  EXPECT_EQ(timeline_rows("SELECT id FROM events"), std::vector<std::string>{"git:c:1"});
  EXPECT_TRUE(job_paths().empty());
  // No jobs at all: nothing to do, and the pages still get the list.
  const auto sent = emitter_->sent().size();
  EXPECT_EQ(command_answer("index_cancel", {{"path", w_}}), "true");
  EXPECT_EQ(emitter_->sent().size(), sent + 1);
}

TEST_F(SourceRemoval, CancellingWhileAddingStopsTheFolderAndForgetsItsQueuedRepository) {
  fs::create_directories(sandbox_.path() / "w" / "a" / ".git");  // /w/a is a repository below /w
  add_root(w_, /*indexed=*/true);
  release_.store(false);
  std::promise<void> reported;
  auto reached = reported.get_future();
  use_import_runner([&](const std::string& p, const ProgressCallback& progress) -> Result<SourceStats> {
    if (p != w_) return SourceStats{project_name(p), 1, 2, 3};
    bool go_on = progress(ImportJob{p, "w", std::nullopt, ImportStage::kFiles});
    reported.set_value();
    while (go_on && !release_.load()) {
      std::this_thread::sleep_for(5ms);
      go_on = progress(ImportJob{p, "w", std::nullopt, ImportStage::kFiles});
    }
    return go_on ? Result<SourceStats>(SourceStats{"w", 10, 20, 30}) : fail("stopped");
  });
  // Given through a link: the folder is added under its canonical path.
  fs::create_directory_symlink(sandbox_.path() / "w", sandbox_.path() / "link");
  auto added = commands().call("add_project", Json{{"path", (sandbox_.path() / "link").string()}});
  ASSERT_EQ(reached.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(job_paths(), (std::vector<std::string>{"/w:files", "/w/a:queued"}));
  EXPECT_EQ(roots(), (std::vector<std::string>{"/w", "/w/a"}));
  EXPECT_EQ(command_answer("index_cancel", {{"path", w_}}), "true");
  EXPECT_EQ(roots(), std::vector<std::string>{"/w"});  // /w/a never finished an import
  ASSERT_EQ(added.wait_for(30s), std::future_status::ready);
  auto answer = added.get();
  EXPECT_EQ(answer ? dump_json(*answer) : answer.error().message, "cancelled");
  EXPECT_TRUE(job_paths().empty());
  EXPECT_FALSE(imports_.import_cancelled(w_));
  EXPECT_FALSE(imports_.import_cancelled(a_));
}

TEST_F(SourceRemoval, AddingAFolderAddsTheRepositoriesBelowIt) {
  fs::create_directories(sandbox_.path() / "w" / "a" / ".git");
  fs::create_directories(sandbox_.path() / "w" / "b" / "c" / ".git");
  fs::create_directories(sandbox_.path() / "w" / "b" / "c" / "inner" / ".git");  // inside a repository: not searched
  fs::create_directories(sandbox_.path() / "w" / "node_modules" / "dep" / ".git");
  std::vector<std::string> imported;
  use_import_runner([&](const std::string& p, const ProgressCallback&) -> Result<SourceStats> {
    imported.push_back(p.substr(sandbox_.path().string().size()));
    return SourceStats{project_name(p), 1, 2, 3};
  });
  EXPECT_EQ(command_answer("add_project", {{"path", (sandbox_.path() / "w" / "b" / "..").string()}}),
            R"({"project":"w","files":3,"commits":6,"notes":9})");
  ASSERT_EQ(imported.size(), 3u);
  EXPECT_EQ(imported[0], "/w");  // the folder first, then its repositories in walk order
  std::sort(imported.begin() + 1, imported.end());
  EXPECT_EQ(imported, (std::vector<std::string>{"/w", "/w/a", "/w/b/c"}));
  EXPECT_EQ(index_rows("SELECT path || ' ' || source_kind FROM roots ORDER BY path"),
            (std::vector<std::string>{w_ + "/a repo", w_ + "/b/c repo"}));
  // Anything but a folder is refused under the name the user picked, never a link's target.
  testing::write_file(sandbox_.path() / "notes.txt", "a file");
  fs::create_symlink(sandbox_.path() / "notes.txt", sandbox_.path() / "link-to-file");
  fs::create_symlink(sandbox_.path() / "gone", sandbox_.path() / "link-to-nothing");
  for (const char* picked : {"missing", "notes.txt", "link-to-file", "link-to-nothing"}) {
    EXPECT_EQ(command_answer("add_project", {{"path", (sandbox_.path() / picked).string()}}),
              "error: " + (sandbox_.path() / picked).string() + " is not a folder");
  }
}

}  // namespace
}  // namespace korvel
