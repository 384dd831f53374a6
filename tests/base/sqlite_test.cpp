#include "base/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

Db memory_db() {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)"));
  return std::move(*db);
}

TEST(Sqlite, NumberedParametersAndColumns) {
  Db db = memory_db();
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
  std::vector<Statement*> first;
  for (int i = 0; i < 16; ++i) first.push_back(*db.cached("SELECT " + std::to_string(i)));
  // Using statement 0 again makes statement 1 the least recently used.
  EXPECT_EQ(*db.cached("SELECT 0"), first[0]);
  (void)*db.cached("SELECT 99");
  EXPECT_EQ(*db.cached("SELECT 0"), first[0]);
  EXPECT_EQ(*db.cached("SELECT 2"), first[2]);
  // A cached statement comes back reset, with no old bindings.
  Statement* s = *db.cached("SELECT ?1");
  s->bind(1, 7);
  ASSERT_EQ(s->step(), true);
  Statement* again = *db.cached("SELECT ?1");
  ASSERT_EQ(again->step(), true);
  EXPECT_TRUE(again->is_null(0));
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
  auto ro = Db::open("file:" + path + "?mode=ro");
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->exec("INSERT INTO a VALUES (2)"));
  auto ro2 = Db::open(path, OpenMode::kReadOnly);
  ASSERT_TRUE(ro2);
  EXPECT_EQ(*ro2->table_columns("a"), std::vector<std::string>{"x"});
  EXPECT_EQ(*ro2->has_table("missing"), false);
  EXPECT_FALSE(Db::open((dir / "missing.sqlite").string(), OpenMode::kReadOnly));
}

}  // namespace
}  // namespace korvel
