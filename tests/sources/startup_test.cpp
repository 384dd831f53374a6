// The store start-up: the one-time re-reads and their markers, the resume of
// unfinished imports, and the elapsed-time text of the ready line.
#include "sources/startup.h"

#include <gtest/gtest.h>

#include <thread>

#include "sources/import_fixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ImportTest;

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
}

}  // namespace
}  // namespace korvel
