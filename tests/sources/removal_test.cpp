// Source removal: which rows go and which stay, roots whose folder became a
// link, exact vault-task prefixes, shared project names and poisoned locks.
#include "sources/removal.h"

#include <gtest/gtest.h>

#include "sources/file_index.h"
#include "sources/folder_import.h"
#include "sources/vocabulary.h"
#include "sources/import_fixture.h"
#include "sources/watcher.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ImportTest;

// Each test builds its roots through index_root and its timeline rows through raw SQL, so removal
// is judged only by the rows that are left.
class Removal : public ImportTest {
 protected:
  // A root with one indexed file, stored under `root` exactly.
  void index_root(const std::string& root) {
    // The lock is held until this helper returns, so the removal that follows in the test can take
    // it.
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    Db& db = (*index)->db;
    // One file with one chunk and one embedding per root: after a call for each of two roots, a
    // count of 1 means exactly one root was removed.
    ASSERT_TRUE(
        store_file_chunks(db, root, "local", root + "/a.txt", "h", {Chunk{"alpha words"}}, {hash_embedding("a")}));
    ASSERT_TRUE(save_root(db, root, "local", "m", "1"));
    // Loads the stored embeddings into the in-memory vectors, so that a test can see removal clear
    // those as well as the tables.
    ASSERT_TRUE(load_vectors(**index));
  }

  void exec_timeline(const std::string& sql) {
    auto db = store_->timeline.lock();
    ASSERT_TRUE((*db)->exec(sql)) << sql;
  }
};

TEST_F(Removal, ARootWhoseFolderBecameALinkIsStillDeleted) {
  const fs::path real = sandbox_.path() / "real";
  fs::create_directories(real);
  const std::string stored = fs::canonical(real).string();
  index_root(stored);
  // The folder is moved away and a link takes its place: its canonical form
  // now names another folder, the stored rows keep the old text.
  fs::rename(real, sandbox_.path() / "moved");
  // From here fs::canonical on the stored path would give the "moved" folder. A removal that
  // looked up the resolved path would find no rows and leave the old ones behind.
  fs::create_directory_symlink(sandbox_.path() / "moved", real);
  ASSERT_TRUE(remove_source_data(store_access_, stored));
  for (const char* table : {"roots", "files", "chunks", "chunks_fts"}) EXPECT_EQ(index_count(table), "0") << table;
  auto index = store_->index.lock();
  EXPECT_TRUE((*index)->vectors.empty());
}

TEST_F(Removal, AStaleRootThatNowResolvesToAnotherRootLeavesThatRootAlone) {
  const fs::path real = sandbox_.path() / "real", other = sandbox_.path() / "other";
  fs::create_directories(real);
  fs::create_directories(other);
  const std::string stale = fs::canonical(real).string(), live = fs::canonical(other).string();
  index_root(stale);
  index_root(live);
  // Only the live root is watched, so the check on watched_roots below fails if removing the stale
  // one stops the wrong watch.
  imports_.watch_source(live);
  // The promise id starts with the live root's path and its status differs from 'open', so both
  // losing the row and building it anew as open would show.
  exec_timeline("INSERT INTO promises (id, text, at_ms, status) VALUES ('vault:" + live +
                "/t.md#1', 'set by hand', 0, 'done')");
  // The stale root's folder is replaced by a link to the live root.
  fs::remove_all(real);
  fs::create_directory_symlink(other, real);
  // The stale path now resolves to the live root. Deleting by the resolved path would take the
  // live root's rows, watch and promise, so the match has to be on the stored text.
  ASSERT_TRUE(remove_source_data(store_access_, stale));
  EXPECT_EQ(index_rows("SELECT path FROM roots"), (std::vector<std::string>{live}));
  EXPECT_EQ(index_rows("SELECT path FROM files"), (std::vector<std::string>{live + "/a.txt"}));
  EXPECT_EQ(index_count("chunks"), "1");
  EXPECT_EQ(timeline_rows("SELECT status FROM promises"), (std::vector<std::string>{"done"}));
  EXPECT_EQ(watched_roots(), (std::vector<std::string>{live}));
  auto index = store_->index.lock();
  // Two vectors were loaded, one for each root. Only the live root's may remain.
  EXPECT_EQ((*index)->vectors.size(), 1u);
}

TEST_F(Removal, VaultTaskPromisesGoByTheirExactPrefix) {
  // Each row tests one way a prefix match can go wrong. In SQL LIKE the "_" of b_c matches any
  // character, so bXc would match, and SQLite's LIKE ignores ASCII case, so /V/B_C would too. The
  // b_c-two row shares the text up to "b_c" but not the slash after it.
  exec_timeline(
      "INSERT INTO promises (id, text, at_ms, status) VALUES "
      "('vault:/v/b_c/x.md#1', 'gone', 0, 'open'), ('vault:/v/b_c/sub/y.md#2', 'gone too', 0, 'done'),"
      "('vault:/v/bXc/y.md#1', 'a wildcard would take it', 0, 'open'),"
      "('vault:/V/B_C/z.md#1', 'case folding would take it', 0, 'open'),"
      "('vault:/v/b_c-two/w.md#1', 'another folder', 0, 'open'), ('p1', 'a call promise', 0, 'open')");
  // No root was indexed under this path. Removal still succeeds and still clears the promises that
  // belong to it.
  ASSERT_TRUE(remove_source_data(store_access_, "/v/b_c"));
  EXPECT_EQ(timeline_rows("SELECT id FROM promises ORDER BY id"),
            (std::vector<std::string>{"p1", "vault:/V/B_C/z.md#1", "vault:/v/bXc/y.md#1", "vault:/v/b_c-two/w.md#1"}));
}

TEST_F(Removal, AProjectSharedWithAnotherSourceKeepsItsRows) {
  // Both folders end in "proj", so both sources have the same project name, and the timeline's
  // project column can't tell them apart.
  const std::string one = (sandbox_.path() / "one" / "proj").string(),
                    two = (sandbox_.path() / "two" / "proj").string();
  fs::create_directories(one);
  fs::create_directories(two);
  index_root(one);
  index_root(two);
  exec_timeline(
      "INSERT INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) VALUES "
      "('git:1', '2024-01-01T00:00:00Z', 'commit', 'proj', 'me', 'x', 'git', 'r'),"
      "('call:1', '2024-01-01T00:00:00Z', 'claim', 'proj', 'them', 'y', 'call', 'c');"
      "INSERT INTO entities (text, kind, ref, project) VALUES ('proj', 'project', 'proj', 'proj');");
  // The second source still uses the name, so neither the git event nor the entity may go yet.
  ASSERT_TRUE(remove_source_data(store_access_, one));
  EXPECT_EQ(timeline_rows("SELECT id FROM events ORDER BY id"), (std::vector<std::string>{"call:1", "git:1"}));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM entities").at(0), "1");
  // Now no source is called proj. The git event and the project entity go, while the event that
  // came from a call stays, although it names the same project.
  ASSERT_TRUE(remove_source_data(store_access_, two));
  EXPECT_EQ(timeline_rows("SELECT id FROM events"), (std::vector<std::string>{"call:1"}));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM entities").at(0), "0");
  // Removing again succeeds and logs again.
  ASSERT_TRUE(remove_source_data(store_access_, two));
  const std::string text = log();
  std::size_t lines = 0;
  // The search restarts one character after each hit, so every occurrence is counted once. Three
  // are expected: one for the first folder and two for the second, which is removed twice.
  for (auto at = text.find("sources: removed proj"); at != std::string::npos;
       at = text.find("sources: removed proj", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);
}

TEST_F(Removal, PoisonedLocksAreReported) {
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding, and that is what marks the lock as poisoned.
  try {
    auto held = store_->index.lock();
    throw std::runtime_error("a task failed while holding the index");
  } catch (const std::runtime_error&) {
    // expected: it poisons the lock
  }
  auto st = remove_source_data(store_access_, "/anything");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kPoisonedLock);
  // Rebuilding the dictionary meets the same poisoned lock and must hand back the error rather
  // than throw or report success.
  auto rebuilt = refresh_dictionary(store_access_);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message, kPoisonedLock);
}

TEST(JoinDistinctTerms, KeepsTheFirstOfEqualTermsInOrder) {
  const Term a{"alpha", "a", EntityKind::kProject}, b{"beta", "b", EntityKind::kFile};
  // Differs from the first term only in its kind, which is enough to make it a distinct term.
  const Term a_person{"alpha", "a", EntityKind::kPerson};
  // The first list gives a and b and drops its second a. The second list adds only a_person, since
  // b and a are already present.
  EXPECT_EQ(join_distinct_terms({a, b, a}, {b, a_person, a}), (std::vector<Term>{a, b, a_person}));
}

}  // namespace
}  // namespace korvel
