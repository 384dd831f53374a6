// index.sqlite: the vector format, the old-layout drop, the purge of
// wrong-size vectors and the loading of the vector table.
#include "local/index_db.h"

#include <cmath>
#include <limits>

#include "store_fixture.h"

namespace korvel {
namespace {

using testing::column_of;
using testing::TempDir;

// Writes each byte as two digits, high half first, with a space between bytes but none at either
// end, so an empty blob gives the empty string that the last case below expects.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A blob is a four-byte little-endian float scale followed by one signed byte per value. The scale
// is the largest magnitude divided by 127: for the first case 1/127 is 0x3C010204, stored as 04 02
// 01 3C, and 1, -1, 0 and 0.5 become 127, -127, 0 and 64 (7F 81 00 40). An empty vector has no
// scale either.
TEST(QuantiseVector, KnownVectorsEncodeExactly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in;
    const char* out;
  } cases[] = {
      {{1.0f, -1.0f, 0.0f, 0.5f}, "04 02 01 3C 7F 81 00 40"},  // 0.5 is 63.5 steps: half away from zero
      {{-0.5f, 1.0f}, "04 02 01 3C C0 7F"},
      {{0.0f, 0.0f}, "04 02 01 00 00 00"},  // scale: smallest normal float / 127
      {{nan, 2.0f}, "04 02 81 3C 00 7F"},   // NaN gives 0 and does not set the scale
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(quantise_vector(c.in)), c.out);
}

TEST(QuantiseVector, DecodesScaleTimesSignedBytes) {
  // The length is passed explicitly because the text begins with zero bytes, where a plain C
  // string would end.
  const std::string blob("\x00\x00\x00\x3f\x7f\xfe", 6);  // scale 0.5, then 127 and -2
  EXPECT_EQ(decode_vector(blob), (Vector{63.5f, -1.0f}));
  // Two bytes cannot hold the scale, so the result is an empty vector.
  EXPECT_TRUE(decode_vector(std::string("\x00\x00", 2)).empty());
  Vector v(kVectorLength);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i));
  // The quantised bytes are a temporary that lives only until this statement ends, so the view on
  // them must be decoded here and not kept.
  auto round_trip =
      decode_vector(std::string_view(reinterpret_cast<const char*>(quantise_vector(v).data()), kQuantisedVectorBytes));
  ASSERT_EQ(round_trip.size(), v.size());
  // Sines stay within 1, so a step is at most 1/127 and rounding to the nearest step is off by at
  // most half of that, 1/254; the rest allows for float rounding.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(round_trip[i], v[i], 1.0f / 254 + 1e-6f);
}

class IndexDbTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "index.sqlite"; }

  // Adds a file and one chunk per given vector length (0: no vector).
  static void add_file(Db& db, int id, const std::string& path, const std::vector<size_t>& vec_lengths) {
    ASSERT_TRUE(db.execute("INSERT INTO files (id, path, root, hash) VALUES (?1, ?2, '/root', 'h')", id, path));
    int ord = 0;
    for (size_t len : vec_lengths) {
      // The length counts the whole blob, so four bytes go to the scale: 388 takes 384 values. A
      // length of 1 to 3 would wrap around in the subtraction.
      auto blob = len == 0 ? std::vector<std::uint8_t>{} : quantise_vector(Vector(len - 4, 0.1f));
      auto stmt = db.prepare("INSERT INTO chunks (file, ord, vec) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(stmt);
      stmt->bind(1, id).bind(2, ord++).bind_blob(3, blob.data(), blob.size());
      ASSERT_TRUE(stmt->run());
      // The full-text row takes the rowid of the chunk just inserted, which ties the two together;
      // the word "chunk" lets one search find every row.
      ASSERT_TRUE(
          db.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", db.last_insert_rowid(), path + " chunk"));
    }
  }

  Result<IndexData> open() { return open_index_data(file(), nullptr); }

  TempDir dir_;
};

TEST_F(IndexDbTest, OldLayoutIsDroppedButRootsSurvive) {
  {
    // The block closes this connection before the index is opened on the same file.
    auto db = Db::open(file().string());
    ASSERT_TRUE(
        db->exec("CREATE TABLE chunks (path TEXT, text TEXT, vec BLOB);"
                 "INSERT INTO chunks VALUES ('/a', 'hello', x'00');"
                 "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT);"
                 "CREATE TABLE roots (path TEXT PRIMARY KEY, source_kind TEXT NOT NULL, merkle TEXT, "
                 "indexed_at TEXT);"
                 "INSERT INTO roots VALUES ('/r', 'local', NULL, NULL);"));
  }
  auto index = open();
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(column_of(index->db, "SELECT count(*) FROM chunks"), std::vector<std::string>{"0"});
  // The seeded table had two columns, so five show that it was built anew.
  EXPECT_EQ(index->db.table_columns("files").value().size(), 5u);
  EXPECT_EQ(column_of(index->db, "SELECT path FROM roots"), std::vector<std::string>{"/r"});
  EXPECT_EQ(column_of(index->db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// A chunk of another vector size goes with its full-text row; its file loses
// its files row and its other chunks so that the next import indexes it anew.
TEST_F(IndexDbTest, PurgeRemovesWrongSizeVectorsAndTheirWholeFile) {
  {
    // The first opening creates the tables that add_file fills; the purge is seen at the second
    // one.
    auto index = open();
    ASSERT_TRUE(index) << index.error().message;
    add_file(index->db, 1, "/root/good.md", {kQuantisedVectorBytes, 0});
    add_file(index->db, 2, "/root/other-model.md", {kQuantisedVectorBytes, 4 + 768});
  }
  auto index = open();
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(column_of(index->db, "SELECT path FROM files"), std::vector<std::string>{"/root/good.md"});
  EXPECT_EQ(column_of(index->db, "SELECT file || ':' || length(vec) FROM chunks ORDER BY rowid"),
            (std::vector<std::string>{"1:388", "1:0"}));
  EXPECT_EQ(column_of(index->db, "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'chunk' ORDER BY rowid"),
            (std::vector<std::string>{"1", "2"}));  // the empty-vector chunk stays searchable
  ASSERT_EQ(index->vectors.size(), 1u);
  EXPECT_EQ(index->vectors[0].chunk, 1);
  EXPECT_EQ(index->vectors[0].vector.size(), kVectorLength);
}

TEST_F(IndexDbTest, LoadVectorsKeepsTheOldTableOnError) {
  auto index = open();
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->vectors.empty());
  add_file(index->db, 1, "/root/a.md", {kQuantisedVectorBytes});
  ASSERT_TRUE(load_vectors(*index));
  ASSERT_EQ(index->vectors.size(), 1u);
  // The insert must succeed, so that the failure comes from the load that meets text where a blob
  // belongs.
  ASSERT_TRUE(index->db.execute("INSERT INTO chunks (file, ord, vec) VALUES (1, 9, 'not a blob')"));
  auto st = load_vectors(*index);
  EXPECT_FALSE(st);
  EXPECT_EQ(index->vectors.size(), 1u);
}

}  // namespace
}  // namespace korvel
