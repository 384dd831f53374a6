// The file watch and the change handling: event filtering, batches, the
// per-file steps against a real store, and a real inotify watch over a
// temporary tree.
#include "sources/watcher.h"
#include "sources/watcher_test_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "local/store.h"
#include "sources/file_index.h"
#include "sources/git_fixture.h"
#include "sources/import_queue.h"
#include "support/stand_in_model.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::write_file;

// A store in a sandbox (isolated HOME and git configuration) with a hash
// embedder, a source folder "src" registered as a root, and an observer that
// counts the batches the handlers work.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_.answer_with([this](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
      if (fail_embedding_) return fail("embedding model: test failure");
      std::vector<Vector> out;
      for (const auto& t : texts) out.push_back(hash_embedding(t));
      return out;
    });
    auto opened = open_store(sandbox_.data(), stand_in_.model());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    store_access_ = StoreAccess(store_);
    imports_ = ImportQueue(store_access_);
    fs::create_directories(sandbox_.path() / "src");
    root_ = fs::canonical(sandbox_.path() / "src");
    add_root(root_);
    set_batch_observer_for_tests([this](std::size_t size) {
      std::lock_guard<std::mutex> l(mu_);
      batches_.push_back(size);
      cv_.notify_all();
    });
  }

  void TearDown() override {
    // A watcher error reads its root again on an import thread of its own.
    wait_for([this] { return imports_.jobs_snapshot().empty(); }, "imports to end");
    for (const auto& root : watched_roots()) stop_watcher(root);
    wait_for([] { return running_change_handlers() == 0; }, "change handlers to end");
    set_batch_observer_for_tests(nullptr);
  }

  void add_root(const fs::path& root) {
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    ASSERT_TRUE((*index)->db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", root.string()));
  }

  // path|hash of every indexed file, relative to the sandbox.
  std::vector<std::string> indexed() {
    auto index = store_->index.lock();
    std::vector<std::string> out;
    auto stmt = (*index)->db.prepare("SELECT path, root FROM files ORDER BY path");
    while (stmt && stmt->step().value_or(false)) {
      out.push_back(fs::path(stmt->text(0)).lexically_relative(sandbox_.path()).string());
    }
    return out;
  }

  std::string hash_of(const fs::path& path) {
    auto index = store_->index.lock();
    auto stmt = (*index)->db.prepare("SELECT hash FROM files WHERE path = ?1");
    stmt->bind(1, path.string());
    return stmt->step().value_or(false) ? stmt->text(0) : "none";
  }

  std::size_t vector_count() { return (*store_->index.lock())->vectors.size(); }

  std::size_t chunk_count() {
    auto index = store_->index.lock();
    auto stmt = (*index)->db.prepare("SELECT count(*) FROM chunks WHERE length(vec) > 0");
    return stmt->step().value_or(false) ? static_cast<std::size_t>(stmt->int64(0)) : 0;
  }

  void work(const std::vector<fs::path>& paths) {
    handle_change_batch(store_access_, std::set<fs::path>(paths.begin(), paths.end()));
  }

  // Waits until `done` holds, re-checking after every batch; fails the test
  // when it has not happened after a long while (a hang, not a slow run).
  template <class Pred>
  void wait_for(Pred done, const std::string& what) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return;
      }
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
  }

  void wait_indexed(const std::vector<std::string>& want, const std::string& what) {
    wait_for([&] { return indexed() == want; }, what);
    EXPECT_EQ(indexed(), want) << what;
  }

  std::vector<std::size_t> batches() {
    std::lock_guard<std::mutex> l(mu_);
    return batches_;
  }

  std::string launch_log_text() { return testing::read_file(sandbox_.data() / "launch.log"); }

  GitSandbox sandbox_;
  testing::StandInModel stand_in_;  // the store's model
  std::shared_ptr<Store> store_;
  StoreAccess store_access_{std::shared_ptr<Store>()};  // around store_ once it is open
  ImportQueue imports_{store_access_};                  // over store_access_ once the store is open
  fs::path root_;
  bool fail_embedding_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> batches_;  // guarded by mu_
};

TEST_F(WatcherTest, NewChangedAndVanishedFiles) {
  auto note = root_ / "a.md";
  write_file(note, "# Title\nfirst version");
  work({note});
  EXPECT_EQ(indexed(), std::vector<std::string>{"src/a.md"});
  EXPECT_EQ(hash_of(note), sha256("# Title\nfirst version"));
  EXPECT_EQ(vector_count(), 1u);

  write_file(note, "second version");
  work({note});
  EXPECT_EQ(hash_of(note), sha256("second version"));
  EXPECT_EQ(vector_count(), 1u);

  fs::remove(note);
  work({note});
  EXPECT_EQ(indexed(), std::vector<std::string>{});
  EXPECT_EQ(vector_count(), 0u);
}

TEST_F(WatcherTest, OneReloadPerBatchStillCoversEveryFile) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(root_ / ("n" + std::to_string(i) + ".txt"));
    write_file(paths.back(), "note number " + std::to_string(i));
  }
  fs::remove(paths[4]);
  work(paths);
  EXPECT_EQ(indexed().size(), 4u);
  EXPECT_EQ(vector_count(), chunk_count());
  EXPECT_EQ(vector_count(), 4u);
}

TEST_F(WatcherTest, PathsOutsideEveryRootAreIgnored) {
  auto outside = sandbox_.path() / "elsewhere" / "x.md";
  write_file(outside, "text");
  work({outside});
  EXPECT_EQ(indexed(), std::vector<std::string>{});
}

TEST_F(WatcherTest, AVanishedFolderLosesTheRowsOfItsFiles) {
  std::vector<fs::path> files{root_ / "dir" / "x.md", root_ / "dir" / "sub" / "y.txt", root_ / "dir2" / "z.md",
                              root_ / "dir-3" / "w.md"};
  for (const auto& f : files) write_file(f, "content of " + f.filename().string());
  work(files);
  ASSERT_EQ(indexed().size(), 4u);
  fs::remove_all(root_ / "dir");
  work({root_ / "dir"});
  EXPECT_EQ(indexed(), (std::vector<std::string>{"src/dir-3/w.md", "src/dir2/z.md"}));
  EXPECT_EQ(vector_count(), 2u);
}

TEST_F(WatcherTest, GitIgnoreAppliesToNewFilesOfRepositoryRoots) {
  auto repo = sandbox_.path() / "repo";
  GitSandbox::init(repo);
  write_file(repo / ".gitignore", "ignored.md\n");
  auto repo_root = fs::canonical(repo);
  add_root(repo_root);
  write_file(repo / "ignored.md", "secret");
  write_file(repo / "kept.md", "kept");
  write_file(root_ / "ignored.md", "not a repository here");
  work({repo / "ignored.md", repo / "kept.md", root_ / "ignored.md"});
  EXPECT_EQ(indexed(), (std::vector<std::string>{"repo/kept.md", "src/ignored.md"}));
  EXPECT_EQ(hash_of(repo_root / "kept.md").size(), 64u);

  // A file already indexed is indexed again without the ignore test.
  write_file(repo / ".gitignore", "ignored.md\nkept.md\n");
  write_file(repo / "kept.md", "changed");
  work({repo / "kept.md"});
  EXPECT_EQ(hash_of(repo_root / "kept.md"), sha256("changed"));
}

TEST_F(WatcherTest, NestedRepositoriesAreSkippedUnlessTheyAreRoots) {
  auto nested = root_ / "nested";
  GitSandbox::init(nested);
  write_file(nested / "n.md", "nested note");
  work({nested / "n.md"});
  EXPECT_EQ(indexed(), std::vector<std::string>{});
  add_root(nested);
  work({nested / "n.md"});
  EXPECT_EQ(indexed(), std::vector<std::string>{"src/nested/n.md"});
  auto index = store_->index.lock();
  auto stmt = (*index)->db.prepare("SELECT root, source_kind FROM files");
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->text(0), nested.string());
  EXPECT_EQ(stmt->text(1), "repo");
}

// A note that turns into a template loses its rows; code and text that come
// to hold "<%" are indexed again like any change.
TEST_F(WatcherTest, TemplateTextRemovesTheRowsOfANoteOnly) {
  const std::vector<std::string> files{"t.md", "t.py", "t.txt"};
  for (const auto& name : files) write_file(root_ / name, "ordinary");
  work({root_ / "t.md", root_ / "t.py", root_ / "t.txt"});
  ASSERT_EQ(indexed(), (std::vector<std::string>{"src/t.md", "src/t.py", "src/t.txt"}));
  for (const auto& name : files) write_file(root_ / name, "Created <% tp.date.now() %> as \"<%s>\" % x");
  work({root_ / "t.md", root_ / "t.py", root_ / "t.txt"});
  EXPECT_EQ(indexed(), (std::vector<std::string>{"src/t.py", "src/t.txt"}));
  for (const auto& name : {"t.py", "t.txt"}) {
    EXPECT_EQ(hash_of(root_ / name), sha256("Created <% tp.date.now() %> as \"<%s>\" % x")) << name;
  }
}

// `rm n2.md && mkfifo n2.md`: the pipe is never opened for a writer to come,
// the note's rows go, and the index is free for everything else.
TEST_F(WatcherTest, ANoteReplacedByAPipeIsNeverWaitedOn) {
  const fs::path note = root_ / "n2.md";
  write_file(note, "a note");
  work({note});
  ASSERT_EQ(indexed(), std::vector<std::string>{"src/n2.md"});
  fs::remove(note);
  ASSERT_EQ(::mkfifo(note.c_str(), 0644), 0);
  auto worked = std::async(std::launch::async, [&] { work({note}); });
  if (worked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the change handler waits for a writer on the pipe";
    const int writer = ::open(note.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go, so that the test can end
    if (writer >= 0) ::close(writer);
    worked.wait();
  }
  EXPECT_EQ(indexed(), std::vector<std::string>{});
}

TEST_F(WatcherTest, EmbeddingFailureKeepsTheOldRowsAndLogs) {
  auto note = root_ / "a.md";
  write_file(note, "old");
  work({note});
  fail_embedding_ = true;
  write_file(note, "new");
  work({note});
  EXPECT_EQ(hash_of(note), sha256("old"));
  EXPECT_NE(launch_log_text().find("sources: changed file could not be read: embedding model: test failure"),
            std::string::npos);
}

TEST_F(WatcherTest, EventFilter) {
  write_file(root_ / "keep.md", "x");
  write_file(root_ / "big.txt", std::string(300 * 1024, 'x'));
  write_file(root_ / "node_modules" / "m.md", "x");
  fs::create_directories(root_ / "folder");
  struct Case {
    std::string name;
    Result<FsEvent> event;
    std::vector<std::string> sent;
  } cases[] = {
      {"indexable file", FsEvent{FsEventKind::kModifyContent, {root_ / "keep.md"}}, {"keep.md"}},
      {"access", FsEvent{FsEventKind::kAccess, {root_ / "keep.md"}}, {}},
      {"error", fail("file watcher: overflow"), {}},
      {"existing folder", FsEvent{FsEventKind::kCreate, {root_ / "folder"}, true}, {}},
      {"too big", FsEvent{FsEventKind::kModifyContent, {root_ / "big.txt"}}, {}},
      {"skipped folder", FsEvent{FsEventKind::kCreate, {root_ / "node_modules" / "m.md"}}, {}},
      {"gone note", FsEvent{FsEventKind::kRemove, {root_ / "gone.md"}}, {"gone.md"}},
      {"gone note in capitals", FsEvent{FsEventKind::kRemove, {root_ / "GONE.MD"}}, {}},
      {"gone without extension", FsEvent{FsEventKind::kRemove, {root_ / "gone"}}, {}},
      {"gone folder", FsEvent{FsEventKind::kRename, {root_ / "old-folder"}, true}, {"old-folder"}},
      {"several paths", FsEvent{FsEventKind::kOther, {root_ / "keep.md", root_ / "a.go"}}, {"keep.md", "a.go"}},
  };
  for (auto& c : cases) {
    ChangeChannel channel;
    const bool failed = !c.event;
    std::vector<std::string> lost;
    on_fs_event(root_, channel, std::move(c.event), [&](const std::string& root) { lost.push_back(root); });
    channel.close();
    std::vector<std::string> sent;
    fs::path path;
    while (channel.receive(path, std::nullopt) == ChangeChannel::Wait::kPath)
      sent.push_back(path.lexically_relative(root_));
    EXPECT_EQ(sent, c.sent) << c.name;
    // Only an error (changes lost) hands the root to the watch's reaction.
    EXPECT_EQ(lost, failed ? std::vector<std::string>{root_.string()} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(WatcherTest, ABurstIsOneBatchOfDistinctPaths) {
  ChangeChannel channel;
  std::thread handler([&] { handle_changes(store_access_, channel); });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(channel.send("/nowhere/file" + std::to_string(i) + ".md"));
  ASSERT_TRUE(channel.send("/nowhere//file1.md"));
  ASSERT_TRUE(channel.send("/nowhere/./file2.md"));
  wait_for([&] { return !batches().empty(); }, "the batch");
  channel.close();
  handler.join();
  EXPECT_EQ(batches(), std::vector<std::size_t>{1000});
}

TEST_F(WatcherTest, ClosingTheChannelEndsTheHandlerAfterItsBatch) {
  ChangeChannel channel;
  std::thread handler([&] { handle_changes(store_access_, channel); });
  ASSERT_TRUE(channel.send("/nowhere/a.md"));
  channel.close();
  handler.join();
  EXPECT_EQ(batches(), std::vector<std::size_t>{1});
  EXPECT_FALSE(channel.send("/nowhere/b.md"));
}

// A held channel collects paths but never ends a batch by its quiet window;
// the last release lets the waiting receive time out as usual.
TEST_F(WatcherTest, AHeldChannelWaitsPastItsDeadlineUntilReleased) {
  ChangeChannel channel;
  channel.hold();
  channel.hold();
  ASSERT_TRUE(channel.send("/nowhere/a.md"));
  fs::path path;
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(channel.receive(path, past), ChangeChannel::Wait::kPath);  // a queued path comes at once
  std::atomic<int> released{0};
  std::atomic<int> released_when_answered{-1};
  std::thread receiver([&] {
    fs::path got;
    EXPECT_EQ(channel.receive(got, past), ChangeChannel::Wait::kTimedOut);
    released_when_answered = released.load();
  });
  // The receiver has a moment to answer wrongly before each release.
  std::this_thread::sleep_for(2 * kQuietWindow);
  released = 1;
  channel.release();
  std::this_thread::sleep_for(2 * kQuietWindow);
  released = 2;
  channel.release();
  receiver.join();
  EXPECT_EQ(released_when_answered, 2);
}

// A folder deleted with a root inside it: the rows of its own files go, those
// of the root inside (or of a root deleted itself) stay.
TEST_F(WatcherTest, AVanishedRootKeepsItsRows) {
  const fs::path inner = root_ / "dir" / "inner";
  std::vector<fs::path> files{root_ / "dir" / "x.md", inner / "y.md", root_ / "keep.md"};
  for (const auto& f : files) write_file(f, "content of " + f.filename().string());
  add_root(inner);
  work(files);
  ASSERT_EQ(indexed().size(), 3u);
  fs::remove_all(root_ / "dir");
  work({root_ / "dir", inner});
  EXPECT_EQ(indexed(), (std::vector<std::string>{"src/dir/inner/y.md", "src/keep.md"}));
  EXPECT_EQ(vector_count(), 2u);
}

TEST_F(WatcherTest, StartingTwiceWatchesOnce) {
  auto link = sandbox_.path() / "link";
  fs::create_directory_symlink(root_, link);
  imports_.watch_source(root_.string());
  imports_.watch_source(root_.string());
  imports_.watch_source(link.string());
  imports_.watch_source((sandbox_.path() / "missing").string());
  EXPECT_EQ(watched_roots(), std::vector<std::string>{root_.string()});
  stop_watcher(root_.string());
  EXPECT_EQ(watched_roots(), std::vector<std::string>{});
  stop_watcher(root_.string());  // nothing left to stop
}

TEST_F(WatcherTest, LiveTreeFilesAndFolders) {
  imports_.watch_source(root_.string());
  write_file(root_ / "a.md", "# A\nalpha");
  wait_indexed({"src/a.md"}, "a new file");

  write_file(root_ / "a.md", "# A\nalpha, edited");
  wait_for([&] { return hash_of(root_ / "a.md") == sha256("# A\nalpha, edited"); }, "the edit");
  EXPECT_EQ(hash_of(root_ / "a.md"), sha256("# A\nalpha, edited"));

  fs::rename(root_ / "a.md", root_ / "b.md");
  wait_indexed({"src/b.md"}, "a renamed file");

  fs::remove(root_ / "b.md");
  wait_indexed({}, "a deleted file");

  fs::create_directories(root_ / "dir" / "deeper");
  write_file(root_ / "dir" / "deeper" / "c.md", "in a new folder");
  wait_indexed({"src/dir/deeper/c.md"}, "a file in a new folder");

  fs::rename(root_ / "dir", root_ / "moved");
  wait_indexed({"src/moved/deeper/c.md"}, "a renamed folder");
  write_file(root_ / "moved" / "deeper" / "d.md", "after the move");
  wait_indexed({"src/moved/deeper/c.md", "src/moved/deeper/d.md"}, "a new file in a moved folder");

  fs::remove_all(root_ / "moved");
  wait_indexed({}, "a deleted folder");
  EXPECT_EQ(vector_count(), 0u);

  write_file(root_ / "node_modules" / "pkg.md", "never indexed");
  write_file(root_ / "last.md", "marker");
  wait_indexed({"src/last.md"}, "a file beside a skipped folder");
}

TEST_F(WatcherTest, LiveBurstOfAThousandFiles) {
  imports_.watch_source(root_.string());
  for (int i = 0; i < 1000; ++i) write_file(root_ / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  wait_for([&] { return indexed().size() == 1000; }, "a thousand files");
  EXPECT_EQ(indexed().size(), 1000u);
  EXPECT_EQ(vector_count(), 1000u);
  // Saved without a pause of the quiet window, so coalesced (one batch on an
  // idle machine; a stall of the writer may split it).
  EXPECT_LE(batches().size(), 3u);
}

// inotify watches follow the folder's inode: a root deleted and made again
// needs a new watch, which the next start gives it.
TEST_F(WatcherTest, ARootDeletedAndMadeAgainIsWatchedAgain) {
  imports_.watch_source(root_.string());
  fs::remove_all(root_);
  wait_for([] { return watched_roots().empty(); }, "the deleted root's watch to end");
  fs::create_directories(root_);
  imports_.watch_source(root_.string());
  EXPECT_EQ(watched_roots(), std::vector<std::string>{root_.string()});
  write_file(root_ / "note.md", "back again");
  wait_indexed({"src/note.md"}, "a file written into the root made again");
}

// Changes lost to an overflow of the kernel's queue are found by reading the
// root again.
TEST_F(WatcherTest, AnOverflowIsLoggedAndTheRootReadAgain) {
  write_file(root_ / "missed.md", "written while the queue overflowed");
  ChangeChannel channel;
  on_fs_event(root_, channel, fail("file watcher: too many changes at once"),
              [this](const std::string& root) { imports_.read_source_again(root); });
  EXPECT_NE(launch_log_text().find("sources: file watcher: too many changes at once"), std::string::npos);
  wait_indexed({"src/missed.md"}, "the root read again");
}

}  // namespace
}  // namespace korvel
