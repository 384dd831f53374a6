// A commit that fails, for each way a write group ends (a transaction's
// COMMIT, the RELEASE of a savepoint that opened the transaction, a
// savepoint nested in a transaction) and each cause (a full disk in either
// journal mode; a reader holding the file, which a rollback journal's commit
// must wait for): the error is answered with no transaction left open at
// that moment, and once the cause is gone the next write commits and
// another connection can take the write lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>

#include "base/savepoint.h"
#include "base/sqlite.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::FullDisk;
using testing::TempDir;

// How a write group ended: its answer, and whether the connection was still
// inside a transaction when the answer came (before any scope let go).
struct Ended {
  Status status;
  bool left_open = false;
};
using WriteGroup = std::function<Ended(Db&, int id)>;

bool open_transaction(Db& db) { return sqlite3_get_autocommit(db.raw()) == 0; }

Status insert_row(Db& db, int id) { return db.execute("INSERT INTO t (id) VALUES (?1)", id); }

Ended one_transaction(Db& db, int id) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return {st};
  if (auto st = insert_row(db, id); !st) return {st};
  auto st = tx.commit();
  return {st, open_transaction(db)};
}

Ended one_savepoint(Db& db, int id) {
  Savepoint group(db, "one_group");
  if (auto st = group.begin(); !st) return {st};
  if (auto st = insert_row(db, id); !st) return {st};
  auto st = group.release();
  return {st, open_transaction(db)};
}

Ended savepoint_in_a_transaction(Db& db, int id) {
  Transaction tx(db);
  if (auto st = tx.begin(true); !st) return {st};
  if (auto inner = one_savepoint(db, id); !inner.status) return inner;
  auto st = tx.commit();
  return {st, open_transaction(db)};
}

std::string committed_rows(Db& db) {
  auto stmt = db.prepare("SELECT ifnull(group_concat(id), '') FROM t");
  if (!stmt) return "error: " + stmt.error().message;
  auto row = stmt->step();
  if (!row) return "error: " + row.error().message;
  return stmt->text(0);
}

// What makes the commit fail: set up before the write group, taken away after.
struct Cause {
  const char* name;
  const char* journal;
  const char* error;
  std::function<void(const TempDir&, const std::string& file)> arm;
  std::function<void()> disarm;
};

TEST(FailedCommit, NothingStaysOpenAndTheNextWriteCommits) {
  const std::pair<const char*, WriteGroup> ends[] = {
      {"COMMIT", one_transaction},
      {"RELEASE of the outermost savepoint", one_savepoint},
      {"savepoint inside a transaction", savepoint_in_a_transaction},
  };
  FullDisk disk;
  std::optional<Db> reader;
  std::optional<Statement> reading;  // stepped onto a row: holds the file's shared lock
  const auto fill = [&](const TempDir& dir, const std::string&) { disk.fill(dir.path().string()); };
  const auto read = [&](const TempDir&, const std::string& file) {
    reader.emplace(std::move(*Db::open(file)));
    reading.emplace(std::move(*reader->prepare("SELECT id FROM t")));
    ASSERT_EQ(reading->step(), true);
  };
  const Cause causes[] = {{"a full disk", "WAL", "database or disk is full", fill, [&] { disk.free_space(); }},
                          {"a full disk", "DELETE", "database or disk is full", fill, [&] { disk.free_space(); }},
                          {"a reader", "DELETE", "database is locked", read, [&] {
                             reading.reset();
                             reader.reset();
                           }}};
  for (const auto& cause : causes) {
    for (const auto& [end, write] : ends) {
      SCOPED_TRACE(std::string(end) + ", " + cause.name + ", journal " + cause.journal);
      TempDir dir;
      const std::string file = (dir / "x.sqlite").string();
      auto db = Db::open(file);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec(std::string("PRAGMA journal_mode=") + cause.journal +
                           "; CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (0)"));
      sqlite3_busy_timeout(db->raw(), 0);  // a held lock fails at once rather than after the usual wait

      cause.arm(dir, file);
      const Ended failed = write(*db, 1);
      cause.disarm();
      ASSERT_FALSE(failed.status) << "the commit did not fail";
      EXPECT_EQ(failed.status.error().message, cause.error);
      EXPECT_FALSE(failed.left_open) << "the failed commit answered with its transaction still open";
      EXPECT_FALSE(open_transaction(*db));

      ASSERT_TRUE(write(*db, 2).status);
      auto other = Db::open(file);
      ASSERT_TRUE(other);
      sqlite3_busy_timeout(other->raw(), 0);
      EXPECT_EQ(committed_rows(*other), "0,2") << "the second write reached the file, the first did not";
      EXPECT_TRUE(other->exec("BEGIN IMMEDIATE")) << "the write lock is still held";
      other->rollback();
    }
  }
}

}  // namespace
}  // namespace korvel
