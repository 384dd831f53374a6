// Index writes for one file or one root: the rows stored, the rollback of a
// failed store, the digest and the helpers around them.
#include "sources/file_index.h"

#include <gtest/gtest.h>

#include <ctime>

#include "local/index_db.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class FileIndexTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can use index_ without
  // checking it. It is a pointer because the database is opened only after the fixture is built.
  void SetUp() override {
    auto opened = open_index_data(dir_.path() / "index.sqlite", nullptr);
    ASSERT_TRUE(opened) << opened.error().message;
    index_ = std::make_unique<IndexData>(std::move(*opened));
  }

  Db& db() { return index_->db; }

  // Every row of a query, its columns joined with "|" ("NULL" for null).
  std::vector<std::string> rows(const std::string& sql) {
    // A failing query comes back as a row starting with "error: ", so the comparison in the test
    // fails and prints the reason.
    std::vector<std::string> out;
    auto stmt = db().prepare(sql);
    if (!stmt) return {"error: " + stmt.error().message};
    for (;;) {
      auto row = stmt->step();
      // step() answers on two levels: an error when the query failed, otherwise true for a row and
      // false at the end.
      if (!row) return {"error: " + row.error().message};
      if (!*row) return out;
      std::string line;
      for (int i = 0; i < stmt->column_count(); ++i) {
        if (i > 0) line += "|";
        line += stmt->is_null(i) ? "NULL" : stmt->text(i);
      }
      out.push_back(line);
    }
  }

  std::string count(const std::string& table) { return rows("SELECT count(*) FROM " + table).at(0); }

  void store(const std::string& root, const std::string& path, const std::string& hash, std::vector<Chunk> chunks,
             std::vector<Vector> vectors = {}) {
    // There must be one vector per chunk. A test that does not care about them gets empty ones,
    // the form in which code chunks arrive.
    if (vectors.empty()) vectors.resize(chunks.size());
    auto st = store_file_chunks(db(), root, "local", path, hash, chunks, std::move(vectors));
    // ASSERT leaves only this helper: the calling test is marked as failed but goes on.
    ASSERT_TRUE(st) << st.error().message;
  }

  testing::TempDir dir_;
  std::unique_ptr<IndexData> index_;
};

// The last case is a byte that is not valid UTF-8, hashed as it is and not after replacement.
TEST(Sha256, HexOfTheBytesAsRead) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("\xff"), "a8100ae6aa1940d0b663bb31cd466142ebbdbd5187131b92d93818987832eb89");
}

// The clock is read before and after, so the check holds even when the second changes in between.
TEST(UnixSecsText, DecimalSecondsOfNow) {
  auto before = std::time(nullptr);
  auto text = unix_secs_text();
  auto after = std::time(nullptr);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(text[0], '0');
  EXPECT_GE(std::stoll(text), before);
  EXPECT_LE(std::stoll(text), after);
}

// An empty vector is stored as a value of length 0, not as NULL. An empty label likewise stays
// apart from an absent one: "2||NULL" against "1|NULL|NULL".
TEST_F(FileIndexTest, StoresFileChunksAndFullTextRows) {
  store("/r", "/r/a.md", "h1",
        {Chunk{"alpha words", "Head", "blk", 0, 3}, Chunk{"beta words", std::nullopt, std::nullopt, 3, 5},
         Chunk{"gamma", "", std::nullopt, 5, 6}},
        {Vector(kVectorLength, 0.25f), {}, Vector(kVectorLength, -1.0f)});
  EXPECT_EQ(rows("SELECT path, root, hash, source_kind FROM files"), std::vector<std::string>{"/r/a.md|/r|h1|local"});
  EXPECT_EQ(rows("SELECT ord, label, anchor, line_start, line_end, length(vec) FROM chunks ORDER BY ord"),
            (std::vector<std::string>{"0|Head|blk|0|3|388", "1|NULL|NULL|3|5|0", "2||NULL|5|6|388"}));
  // The join works because a chunk and its full-text row share one rowid, which later deletes and
  // searches depend on.
  EXPECT_EQ(rows("SELECT c.ord FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid "
                 "WHERE chunks_fts MATCH 'beta'"),
            std::vector<std::string>{"1"});
}

// The files row is written even without chunks, so the hash of a file that yields nothing is still
// on record.
TEST_F(FileIndexTest, AFileWithoutChunksKeepsItsHash) {
  store("/r", "/r/empty.txt", "h0", {});
  EXPECT_EQ(rows("SELECT path, hash FROM files"), std::vector<std::string>{"/r/empty.txt|h0"});
  EXPECT_EQ(count("chunks"), "0");
}

// A path has one row whatever its root, so storing it under /r2 moves it there. The old full-text
// row has to go as well, or a search for "old" would hit a chunk that no longer exists.
TEST_F(FileIndexTest, StoringAgainReplacesEverything) {
  store("/r", "/r/a.md", "h1", {Chunk{"old text", std::nullopt, std::nullopt, 0, 1}});
  store("/r2", "/r/a.md", "h2", {Chunk{"new text", std::nullopt, std::nullopt, 0, 1}});
  EXPECT_EQ(rows("SELECT root, hash FROM files"), std::vector<std::string>{"/r2|h2"});
  EXPECT_EQ(count("chunks"), "1");
  EXPECT_EQ(rows("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'old'"), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'new'"), std::vector<std::string>{"1"});
}

TEST_F(FileIndexTest, AFailedStoreLeavesTheEarlierRows) {
  store("/r", "/r/a.md", "h1", {Chunk{"kept text", std::nullopt, std::nullopt, 0, 1}});
  // A stand-in for a write that fails half way (disk full, say).
  ASSERT_TRUE(
      db().exec("CREATE TEMP TRIGGER fail_chunk BEFORE INSERT ON chunks WHEN NEW.label = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  // The first chunk goes in and the second, labelled 'boom', sets off the trigger. By then the
  // earlier rows have been replaced, so the checks below need a rollback that covers files, chunks
  // and the full-text table alike.
  auto st = store_file_chunks(
      db(), "/r", "local", "/r/a.md", "h2",
      {Chunk{"fine", std::nullopt, std::nullopt, 0, 1}, Chunk{"bad", "boom", std::nullopt, 1, 2}}, {{}, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
  EXPECT_EQ(rows("SELECT hash FROM files"), std::vector<std::string>{"h1"});
  EXPECT_EQ(count("chunks"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'kept'"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'fine'"), std::vector<std::string>{"0"});
  // The connection stays usable.
  store("/r", "/r/b.md", "h3", {});
}

TEST_F(FileIndexTest, StoredVectorBytes) {
  std::vector<float> v(kVectorLength, 0.0f);
  // The four values are picked for their stored bytes, one per component after four leading bytes:
  // 1.0 gives 7F, -1.0 gives 81, 0.0 gives 00 and 0.5 gives 40.
  v[0] = 1.0f, v[1] = -1.0f, v[2] = 0.0f, v[3] = 0.5f;
  store("/r", "/r/v.txt", "h", {Chunk{"v", std::nullopt, std::nullopt, 0, 1}}, {v});
  EXPECT_EQ(rows("SELECT hex(substr(vec, 1, 8)) FROM chunks"), std::vector<std::string>{"0402013C7F810040"});
  // A vector of zeros has no largest value to scale by, yet must be stored with plain zero
  // components after the leading bytes.
  store("/r", "/r/z.txt", "h", {Chunk{"z", std::nullopt, std::nullopt, 0, 1}}, {Vector(kVectorLength, 0.0f)});
  EXPECT_EQ(
      rows("SELECT hex(substr(vec, 1, 6)) FROM chunks WHERE file = (SELECT id FROM files WHERE path = '/r/z.txt')"),
      std::vector<std::string>{"040201000000"});
}

// The bad byte in the root becomes U+FFFD, so the stored bytes are 2F 72 for "/r" and then EF BF
// BD.
TEST_F(FileIndexTest, RootTextWithInvalidUtf8IsReplaced) {
  store("/r\xff", "/r\xef\xbf\xbd/a.txt", "h", {});
  EXPECT_EQ(rows("SELECT hex(root) FROM files"), std::vector<std::string>{"2F72EFBFBD"});
}

TEST_F(FileIndexTest, DeleteFileIndexRemovesOnlyThatFile) {
  store("/r", "/r/a.md", "h1", {Chunk{"apple", std::nullopt, std::nullopt, 0, 1}});
  store("/r", "/r/b.md", "h2", {Chunk{"apple pie", std::nullopt, std::nullopt, 0, 1}});
  ASSERT_TRUE(delete_file_index(db(), "/r/a.md"));
  // Deleting a path without rows is a success, so a caller need not check first.
  ASSERT_TRUE(delete_file_index(db(), "/r/never-indexed.md"));
  EXPECT_EQ(rows("SELECT path FROM files"), std::vector<std::string>{"/r/b.md"});
  EXPECT_EQ(count("chunks"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'apple'"), std::vector<std::string>{"1"});
}

// The folder is matched as a literal prefix ending in "/": dir2 and dir-x are not below dir, and
// the row for /r/dir itself is left out. "%" and "_" are wildcards in a LIKE pattern, where
// "/r/di%" would also take in the files of /r/dir.
TEST_F(FileIndexTest, IndexedPathsBelowAFolder) {
  for (const char* path :
       {"/r/dir", "/r/dir/a.md", "/r/dir/sub/b.md", "/r/dir2/c.md", "/r/dir-x/d.md", "/r/di%/e.md", "/r/dir_/f.md"}) {
    store("/r", path, "h", {});
  }
  EXPECT_EQ(indexed_paths_below(db(), "/r/dir"), (std::vector<std::string>{"/r/dir/a.md", "/r/dir/sub/b.md"}));
  EXPECT_EQ(indexed_paths_below(db(), "/r/dir/"), (std::vector<std::string>{"/r/dir/a.md", "/r/dir/sub/b.md"}));
  EXPECT_EQ(indexed_paths_below(db(), "/r/di%"), std::vector<std::string>{"/r/di%/e.md"});
  EXPECT_EQ(indexed_paths_below(db(), "/r/none"), std::vector<std::string>{});
}

TEST_F(FileIndexTest, RootDigestFollowsPathOrder) {
  // Rows are stored under the canonical path because root_digest is also asked through a link
  // below and must arrive at the same root.
  auto root = fs::canonical(dir_.path());
  std::string r = root.string();
  // "b" is stored before "a" on purpose: the digest has to follow the path order and not the order
  // of insertion. The file of the other root must not enter it.
  store(r, "b", "H2", {});
  store(r, "a", "H1", {});
  store("/elsewhere", "c", "H3", {});
  EXPECT_EQ(root_digest(db(), root), sha256("a:H1\nb:H2\n"));
  auto link = dir_.path() / "link";
  fs::create_directory_symlink(root, link);
  EXPECT_EQ(root_digest(db(), link), sha256("a:H1\nb:H2\n"));
  // A root without files gives the digest of the empty text, not an error.
  EXPECT_EQ(root_digest(db(), "/no/files/here"), sha256(""));
}

// Saving a root again overwrites its kind, digest and time in the same row. The paths not seen are
// those of the given root minus the list: a listed path that was never stored (/r/zzz) does no
// harm, and /other/d does not appear.
TEST_F(FileIndexTest, SaveRootAndPathsNotSeen) {
  ASSERT_TRUE(save_root(db(), "/r", "repo", "abc", "1700000000"));
  ASSERT_TRUE(save_root(db(), "/r", "local", "def", "1700000001"));
  EXPECT_EQ(rows("SELECT path, source_kind, merkle, indexed_at FROM roots"),
            std::vector<std::string>{"/r|local|def|1700000001"});
  for (const char* path : {"/r/a", "/r/b", "/r/c"}) store("/r", path, "h", {});
  store("/other", "/other/d", "h", {});
  EXPECT_EQ(indexed_paths_not_seen(db(), "/r", {"/r/b", "/r/zzz"}), (std::vector<std::string>{"/r/a", "/r/c"}));
}

// Files written in one transaction without a savepoint each, as the folder
// import writes them, against the same files stored one by one (a savepoint
// and a commit each): the full-text index is cut into other pieces, but the
// rows and the answers to full-text searches, scores included, are the same.
TEST_F(FileIndexTest, WritesInOneTransactionAnswerAsFilesStoredOneByOne) {
  const char* words[] = {"launch", "pricing", "vector", "meeting", "customer", "release", "import", "search",
                         "alpha",  "beta",    "gamma",  "delta",   "omega",    "kappa",   "sigma",  "theta"};
  // Depends on the file number alone, so both databases get identical input: 1 to 4 chunks of 5 to
  // 44 words each.
  auto chunks_of = [&](int file) {
    std::vector<Chunk> chunks;
    for (int c = 0; c < 1 + file % 4; ++c) {
      std::string text;
      for (int w = 0; w < 5 + (file * 7 + c * 3) % 40; ++w)
        text += std::string(words[(file * 5 + c + w * w) % 16]) + " ";
      chunks.push_back(Chunk{text, "c" + std::to_string(c), std::nullopt, static_cast<std::uint32_t>(c),
                             static_cast<std::uint32_t>(c + 1)});
    }
    return chunks;
  };
  // Files 50 to 59 land on the paths of 0 to 9, so 60 writes leave 50 paths and replacement is
  // tested as well.
  auto path_of = [](int file) { return "/r/f" + std::to_string(file % 50) + ".txt"; };  // later files replace earlier
  auto one_by_one = open_index_data(dir_.path() / "one.sqlite", nullptr);
  ASSERT_TRUE(one_by_one) << one_by_one.error().message;
  for (int file = 0; file < 60; ++file) {
    auto chunks = chunks_of(file);
    ASSERT_TRUE(store_file_chunks(one_by_one->db, "/r", "local", path_of(file), "h" + std::to_string(file), chunks,
                                  std::vector<Vector>(chunks.size())));
  }
  ASSERT_TRUE(delete_file_index(one_by_one->db, path_of(7)));
  // write_file_rows and delete_file_rows run inside the transaction opened here; the caller has to
  // begin and commit it.
  ASSERT_TRUE(db().begin());
  for (int file = 0; file < 60; ++file) {
    auto chunks = chunks_of(file);
    ASSERT_TRUE(write_file_rows(db(), "/r", "local", path_of(file), "h" + std::to_string(file), chunks,
                                std::vector<Vector>(chunks.size())));
  }
  // The same removal as on the other side, at the same point in the order. The ids and rowids are
  // compared too, so both sides must do the same steps in the same sequence.
  ASSERT_TRUE(delete_file_rows(db(), path_of(7)));
  ASSERT_TRUE(db().commit());

  auto answers = [](Db& index) {
    std::vector<std::string> out;
    auto add = [&](const std::string& sql, const std::string& match) {
      auto stmt = index.prepare(sql);
      if (!stmt) return out.push_back("error: " + stmt.error().message);
      if (!match.empty()) stmt->bind(1, match);
      // An error in step() ends the loop just like the last row does, so a broken query could
      // shorten both lists equally.
      while (stmt->step().value_or(false)) {
        std::string row;
        for (int i = 0; i < stmt->column_count(); ++i) row += stmt->text(i) + "|";
        out.push_back(row);
      }
    };
    add("SELECT id, path, hash FROM files ORDER BY id", "");
    add("SELECT rowid, file, ord, label FROM chunks ORDER BY rowid", "");
    for (const std::string query : {"launch", "pricing OR omega", "\"alpha beta\"", "sig*", "theta NOT kappa"}) {
      // 17 significant digits tell any two doubles apart, so scores must agree exactly. Equal
      // ranks are ordered by rowid to keep the list stable.
      add("SELECT rowid, printf('%.17g', bm25(chunks_fts)) FROM chunks_fts WHERE chunks_fts MATCH ?1 "
          "ORDER BY rank, rowid",
          query);
    }
    return out;
  };
  const auto expected = answers(one_by_one->db);
  // Guards against two lists that are equal because both are nearly empty: 49 files and 125 chunks
  // remain, so 174 rows are due before the searches add theirs.
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(answers(db()), expected);
}

}  // namespace
}  // namespace korvel
