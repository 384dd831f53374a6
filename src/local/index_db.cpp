#include "local/index_db.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvel {
namespace {

static_assert(std::endian::native == std::endian::little, "vectors are stored little-endian");

constexpr const char* kIndexSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  root TEXT NOT NULL,
  hash TEXT NOT NULL,
  source_kind TEXT NOT NULL DEFAULT 'local'
);
CREATE TABLE IF NOT EXISTS chunks (
  file INTEGER NOT NULL,
  ord INTEGER NOT NULL,
  label TEXT,
  anchor TEXT,
  line_start INTEGER,
  line_end INTEGER,
  vec BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_file ON chunks(file);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, content='', contentless_delete=1);
CREATE TABLE IF NOT EXISTS roots (
  path TEXT PRIMARY KEY,
  source_kind TEXT NOT NULL,
  merkle TEXT,
  indexed_at TEXT
);
CREATE TABLE IF NOT EXISTS pending_removals (
  path TEXT PRIMARY KEY
);
)sql";

// An earlier layout kept the text or the path in each chunk; its tables are
// dropped (roots stays). A failing check drops nothing.
std::int64_t old_layout_columns(Db& db) {
  auto stmt = db.prepare("SELECT count(*) FROM pragma_table_info('chunks') WHERE name IN ('text','path')");
  if (!stmt) return 0;  // the check is advisory: a failing one drops nothing
  auto row = stmt->step();
  if (!row || !*row) return 0;  // likewise
  return stmt->int64(0);
}

Status drop_old_layout(Db& db) {
  // The count's statement is finished before the drop: an open read of the
  // schema would leave the tables locked.
  if (old_layout_columns(db) <= 0) return {};
  return db.exec("DROP TABLE IF EXISTS chunks; DROP TABLE IF EXISTS chunks_fts; DROP TABLE IF EXISTS files;");
}

std::int8_t quantise_component(float value, float scale) {
  if (std::isnan(value)) return 0;
  float q = std::round(value / scale);  // halves away from zero
  if (std::isnan(q)) return 0;
  return static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
}

}  // namespace

std::vector<std::uint8_t> quantise_vector(std::span<const float> vector) {
  if (vector.empty()) return {};
  float largest = 0.0f;
  for (float c : vector) {
    if (!std::isnan(c)) largest = std::max(largest, std::fabs(c));
  }
  const float scale = std::max(largest, FLT_MIN) / 127.0f;
  std::vector<std::uint8_t> out(4 + vector.size());
  std::memcpy(out.data(), &scale, 4);
  for (size_t i = 0; i < vector.size(); ++i) {
    out[4 + i] = static_cast<std::uint8_t>(quantise_component(vector[i], scale));
  }
  return out;
}

Status create_index_schema(Db& db) { return db.exec(kIndexSchema); }

Status purge_wrong_size_vectors(Db& db, std::size_t vector_bytes) {
  const auto bytes = static_cast<std::int64_t>(vector_bytes);
  // A file with one wrong-size chunk loses its files row and every chunk, so
  // the next import takes it as new and indexes it whole; keeping the files
  // row would make the import see an unchanged hash and never index it again.
  constexpr const char* kBadFiles = "SELECT file FROM chunks WHERE length(vec) NOT IN (0, ?1)";
  const std::string doomed = std::string("length(vec) NOT IN (0, ?1) OR file IN (") + kBadFiles + ")";
  Transaction tx(db);
  if (auto st = tx.begin(true); !st) return st;
  if (auto st =
          db.execute("DELETE FROM chunks_fts WHERE rowid IN (SELECT rowid FROM chunks WHERE " + doomed + ")", bytes);
      !st) {
    return st;
  }
  if (auto st = db.execute(std::string("DELETE FROM files WHERE id IN (") + kBadFiles + ")", bytes); !st) return st;
  if (auto st = db.execute("DELETE FROM chunks WHERE " + doomed, bytes); !st) return st;
  return tx.commit();
}

Status load_vectors(IndexData& index) {
  auto stmt = index.db.prepare("SELECT rowid, vec FROM chunks WHERE length(vec) > 0 ORDER BY rowid");
  if (!stmt) return std::unexpected(stmt.error());
  ChunkVectorTable::Builder fresh;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (stmt->column_type(1) != ColumnType::kBlob) {
      return fail("chunk " + std::to_string(stmt->int64(0)) + ": vector is not a blob");
    }
    fresh.add(stmt->int64(0), stmt->blob_view(1));
  }
  index.vectors = fresh.finish();
  return {};
}

Result<IndexData> open_index_data(const std::filesystem::path& file, std::shared_ptr<EmbeddingModel> model) {
  auto db = Db::open(file.string(), OpenMode::kReadWriteCreate);
  if (!db) return std::unexpected(db.error());
  if (auto st = db->exec("PRAGMA journal_mode=WAL;"); !st) return std::unexpected(st.error());
  // WAL's cheaper sync level must be asked for on the connection itself.
  if (auto st = db->exec("PRAGMA synchronous=NORMAL;"); !st) return std::unexpected(st.error());
  if (auto st = drop_old_layout(*db); !st) return std::unexpected(st.error());
  if (auto st = create_index_schema(*db); !st) return std::unexpected(st.error());
  if (auto st = purge_wrong_size_vectors(*db); !st) return std::unexpected(st.error());
  IndexData index{std::move(*db), {}, std::move(model)};
  if (auto st = load_vectors(index); !st) return std::unexpected(st.error());
  return index;
}

Result<IndexData> open_index_data_read_only(const std::filesystem::path& file, std::shared_ptr<EmbeddingModel> model) {
  auto db = Db::open(file.string(), OpenMode::kReadOnly);
  if (!db) return std::unexpected(db.error());
  IndexData index{std::move(*db), {}, std::move(model)};
  if (auto st = load_vectors(index); !st) return std::unexpected(st.error());
  return index;
}

}  // namespace korvel
