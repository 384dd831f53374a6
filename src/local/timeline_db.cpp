/*
 * Prepares a timeline database file for use, either read-write or read-only. The read-write path
 * sets up the connection, creates missing tables and indexes, adds columns an older file lacks,
 * then gives an end time to calls left without one. That order matters, as the later steps alter
 * and update tables the schema step must have created. The read-only path changes nothing and just
 * proves that the file can be read. On both paths the first error ends the opening and is
 * returned.
 */
#include "local/timeline_db.h"

#include <string>

namespace korvel {
namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so a column added to this text
// never reaches an older file; it needs a step in migrate_timeline too, as sessions.project has.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  project TEXT,
  actor TEXT NOT NULL,
  text TEXT NOT NULL,
  entities TEXT NOT NULL DEFAULT '[]',
  source_kind TEXT NOT NULL,
  source_ref TEXT NOT NULL,
  session_id TEXT
);
CREATE INDEX IF NOT EXISTS events_ts ON events(ts);
CREATE INDEX IF NOT EXISTS events_project_ts ON events(project, ts);
CREATE TABLE IF NOT EXISTS entities (
  text TEXT NOT NULL,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  project TEXT,
  PRIMARY KEY (text, kind, ref)
);
CREATE TABLE IF NOT EXISTS examples (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL,
  speaker TEXT NOT NULL,
  kind TEXT NOT NULL,
  added_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  title TEXT,
  keep INTEGER NOT NULL DEFAULT 1,
  project TEXT
);
CREATE TABLE IF NOT EXISTS transcript_segments (
  session_id TEXT NOT NULL,
  id TEXT NOT NULL,
  speaker TEXT NOT NULL,
  text TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  PRIMARY KEY (session_id, id)
);
CREATE INDEX IF NOT EXISTS transcript_by_session ON transcript_segments(session_id, start_ms);
CREATE TABLE IF NOT EXISTS call_summaries (
  session_id TEXT PRIMARY KEY,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cards (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS promises (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  text TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  due_at TEXT
);
CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  promise_id TEXT,
  json TEXT NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS consent (
  session_id TEXT PRIMARY KEY,
  disclosure TEXT,
  shown_at TEXT,
  told_at TEXT,
  objected_at TEXT
);
)sql";

// Reads "PRAGMA table_info(<table>)" and tells whether a row names `column`.
// A row whose name cannot be read as text counts as not matching.
Result<bool> has_column(Db& db, const std::string& table, const std::string& column) {
  auto stmt = db.prepare("PRAGMA table_info(" + table + ")");
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A table that does not exist gives no rows and also ends here as false.
    if (!*row) return false;
    if (stmt->is_null(1)) continue;  // an unreadable name matches nothing
    if (stmt->text(1) == column) return true;
  }
}

// SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a duplicate, so the check first is what
// lets this run at every opening.
Status add_column_if_missing(Db& db, const std::string& table, const std::string& column,
                             const std::string& declaration) {
  auto present = has_column(db, table, column);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration);
}

}  // namespace

Status create_timeline_schema(Db& db) { return db.exec(kSchema); }

Status migrate_timeline(Db& db) {
  if (auto st = add_column_if_missing(db, "sessions", "project", "TEXT"); !st) return st;
  if (auto st = add_column_if_missing(db, "transcript_segments", "name", "TEXT"); !st) return st;
  // SQLite accepts a NOT NULL column on a table with rows only with a non-null default; existing
  // sessions read 0.
  return add_column_if_missing(db, "sessions", "cleaned", "INTEGER NOT NULL DEFAULT 0");
}

Status close_open_calls(Db& db) {
  // The end is the start plus the last segment's end in whole seconds: start 10:00:00 and max
  // end_ms 95500 give 95500 / 1000 = 95, so 10:01:35. Without segments 0 seconds are added. If
  // strftime cannot parse started_at it yields NULL, and the outer coalesce stores started_at
  // itself.
  return db.exec(
      "UPDATE sessions SET ended_at = coalesce("
      "strftime('%Y-%m-%dT%H:%M:%SZ', started_at, '+' || CAST(coalesce("
      "(SELECT max(end_ms) FROM transcript_segments t WHERE t.session_id = sessions.id), 0) / 1000 AS INTEGER)"
      " || ' seconds'), started_at) WHERE ended_at IS NULL");
}

Result<Db> open_timeline_db(const std::filesystem::path& file) {
  auto db = Db::open(file.string(), OpenMode::kReadWriteCreate);
  if (!db) return db;
  // synchronous is set explicitly: the compile-time WAL default does not
  // apply to a connection that switches to WAL itself.
  if (auto st = db->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !st) return std::unexpected(st.error());
  // WAL mode is kept in the file, but synchronous belongs to the connection and must be set at
  // each opening.
  if (auto st = db->exec("PRAGMA synchronous=NORMAL;"); !st) return std::unexpected(st.error());
  if (auto st = create_timeline_schema(*db); !st) return std::unexpected(st.error());
  if (auto st = migrate_timeline(*db); !st) return std::unexpected(st.error());
  if (auto st = close_open_calls(*db); !st) return std::unexpected(st.error());
  return db;
}

// No migration runs here, so a file last opened before a column was added still lacks it.
Result<Db> open_timeline_db_read_only(const std::filesystem::path& file) {
  auto db = Db::open(file.string(), OpenMode::kReadOnly);
  if (!db) return db;
  // SQLite reads nothing at open: a damaged file shows only at its first
  // read, which would otherwise be some tool's query.
  if (auto st = db->exec("SELECT count(*) FROM sqlite_schema"); !st) return std::unexpected(st.error());
  return db;
}

}  // namespace korvel
