/*
 * Exercises the SQLite wrapper on real databases, in memory unless a file must be reopened. Db
 * prepares or lends statements, which are bound, stepped and read, while Transaction brackets
 * writes. step() has three answers: true for a row, false for the end, or an error. Comparing with
 * true or false therefore checks more than EXPECT_FALSE on the bare result, which means an error.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

// Each call gives a separate, empty database, since an in-memory one belongs to its connection.
// The checks are EXPECT because ASSERT can't be used in a function that returns a value.
Db memory_db() {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)"));
  return std::move(*db);
}

TEST(Sqlite, NumberedParametersAndColumns) {
  Db db = memory_db();
  // The numbers, not the order in the SQL, pair the values: ?1 is 1.5 for score and ?2 is the
  // name.
  ASSERT_TRUE(db.execute("INSERT INTO t (name, score) VALUES (?2, ?1)", 1.5, "it's"));
  std::optional<std::string> none;
  ASSERT_TRUE(db.execute("INSERT INTO t (name, score) VALUES (?1, ?2)", none, 2.0));
  auto stmt = db.prepare("SELECT id, name, score FROM t ORDER BY id");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->text(1), "it's");
  EXPECT_EQ(stmt->real(2), 1.5);
  ASSERT_EQ(stmt->step(), true);
  EXPECT_TRUE(stmt->is_null(1));
  EXPECT_EQ(stmt->optional_text(1), std::nullopt);
  EXPECT_EQ(stmt->step(), false);
}

TEST(Sqlite, ErrorsCarrySqlitesMessage) {
  Db db = memory_db();
  auto bad = db.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such column: nope");
  ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (?1)", 1));
  auto dup = db.execute("INSERT INTO t (id) VALUES (?1)", 1);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
  // A bad parameter index is reported when stepping, not silently dropped.
  auto stmt = db.prepare("SELECT ?1");
  stmt->bind(5, 1);
  EXPECT_FALSE(stmt->step());
}

TEST(Sqlite, StatementCacheKeepsSixteenMostRecent) {
  Db db = memory_db();
  // The handle is gone when the lambda returns, so the statement is no longer held; its address
  // serves only to tell statements apart.
  auto lent = [&db](const std::string& sql) { return db.cached(sql)->get(); };
  std::vector<Statement*> first;
  for (int i = 0; i < 16; ++i) first.push_back(lent("SELECT " + std::to_string(i)));
  // Using statement 0 again makes statement 1 the least recently used.
  EXPECT_EQ(lent("SELECT 0"), first[0]);
  (void)lent("SELECT 99");
  // Sixteen statements filled the cache and 0 was used again, so 99 pushed out 1; 0 and 2 must
  // still be the same objects.
  EXPECT_EQ(lent("SELECT 0"), first[0]);
  EXPECT_EQ(lent("SELECT 2"), first[2]);
  // A cached statement comes back reset, with no old bindings.
  auto s = db.cached("SELECT ?1");
  (*s)->bind(1, 7);
  ASSERT_EQ((*s)->step(), true);
  auto again = db.cached("SELECT ?1");
  ASSERT_EQ((*again)->step(), true);
  EXPECT_TRUE((*again)->is_null(0));
}

// A statement left on a row holds the connection's read open, and with it the
// WAL: letting go of the handle resets it. While held, it is never evicted.
TEST(Sqlite, ALentStatementIsResetWhenLetGoAndNeverEvictedWhileHeld) {
  Db db = memory_db();
  ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (1)"));
  // Walks all the connection's statements and counts those stepped but neither finished nor reset.
  auto busy = [&db] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.raw(), s)) {
      n += sqlite3_stmt_busy(s);
    }
    return n;
  };
  {
    auto row = db.cached("SELECT id FROM t");
    ASSERT_EQ((*row)->step(), true);
    EXPECT_EQ(busy(), 1);
  }
  EXPECT_EQ(busy(), 0) << "the statement stayed on its row after its handle went";

  // Held past the cache's size: the held ones stay usable, and once let go
  // the least recently used are evicted again.
  std::vector<CachedStatement> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::move(*db.cached("SELECT " + std::to_string(i))));
    ASSERT_EQ(held.back()->step(), true);
  }
  // Reading only after all twenty were stepped shows that lending later ones neither reset nor
  // freed the earlier ones.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(held[i]->int64(0), i);
  EXPECT_EQ(busy(), 20);
  held.clear();
  EXPECT_EQ(busy(), 0);
  for (int i = 20; i < 40; ++i) (void)db.cached("SELECT " + std::to_string(i));
  int kept = 0;
  // Counts every statement still prepared on the connection, so evicted ones must really be
  // finalized.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.raw(), s)) ++kept;
  EXPECT_EQ(kept, static_cast<int>(kStatementCacheSize));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  Db db = memory_db();
  {
    Transaction tx(db);
    ASSERT_TRUE(tx.begin());
    ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (1)"));
  }
  {
    Transaction tx(db);
    ASSERT_TRUE(tx.begin(true));
    ASSERT_TRUE(db.execute("INSERT INTO t (id) VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  // One value shows both outcomes: a surviving first insert would give both ids.
  auto stmt = db.prepare("SELECT group_concat(id) FROM t");
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->text(0), "2");
}

TEST(Sqlite, UriNamesAndReadOnlyOpen) {
  testing::TempDir dir;
  auto path = (dir / "x.sqlite").string();
  {
    auto db = Db::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE a (x); INSERT INTO a VALUES (1)"));
  }
  // The mode takes effect only if the name is read as a URI; opening succeeds and the write is
  // what fails.
  auto ro = Db::open("file:" + path + "?mode=ro");
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->exec("INSERT INTO a VALUES (2)"));
  auto ro2 = Db::open(path, OpenMode::kReadOnly);
  ASSERT_TRUE(ro2);
  EXPECT_EQ(*ro2->table_columns("a"), std::vector<std::string>{"x"});
  EXPECT_EQ(*ro2->has_table("missing"), false);
  // Opening read-only must not create the file, so a missing path is an error.
  EXPECT_FALSE(Db::open((dir / "missing.sqlite").string(), OpenMode::kReadOnly));
}

}  // namespace
}  // namespace korvel
