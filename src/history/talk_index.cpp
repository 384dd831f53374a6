#include "history/talk_index.h"
#include "history/talk_index_test_hooks.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/lazy.h"
#include "base/text.h"
#include "history/transcript_file.h"
#include "history/codex.h"
#include "history/talk_gather.h"
#include "history/talk_line.h"
#include "base/data_dir.h"
#include "base/launch_log.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS seen (path TEXT PRIMARY KEY, size INTEGER, mtime INTEGER);"
    "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, path TEXT, line INTEGER, pos INTEGER, at TEXT, "
    "project TEXT, role TEXT, session TEXT);"
    "CREATE INDEX IF NOT EXISTS rows_path ON rows (path);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS talk_fts USING fts5(text, content='', contentless_delete=1);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS talk_vocab USING fts5vocab(talk_fts, 'row');";

constexpr std::string_view kUnchanged = "SELECT 1 FROM seen WHERE path = ?1 AND size = ?2 AND mtime = ?3";
constexpr std::string_view kDeleteFts = "DELETE FROM talk_fts WHERE rowid IN (SELECT id FROM rows WHERE path = ?1)";
constexpr std::string_view kDeleteRows = "DELETE FROM rows WHERE path = ?1";
constexpr std::string_view kInsertRow =
    "INSERT INTO rows (path, line, pos, at, project, role, session) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertFts = "INSERT INTO talk_fts (rowid, text) VALUES (last_insert_rowid(), ?1)";
constexpr std::string_view kMarkSeen = "INSERT OR REPLACE INTO seen (path, size, mtime) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteSeen = "DELETE FROM seen WHERE path = ?1";
constexpr std::string_view kEmpty = "DELETE FROM talk_fts; DELETE FROM rows; DELETE FROM seen;";

// FTS5's write settings, kept in talk_fts's own settings table: they change
// how the entries are laid out in segments, never which entries there are.
// Its own: a 1 MiB in-memory hash, four segments of one size merged as more
// are written, sixteen merged at once.
constexpr std::string_view kFts5DefaultWrites =
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('hashsize', 1048576);"
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('automerge', 4);"
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('crisismerge', 16);";
// A refresh's: the hash holds a whole batch, so each batch is written out
// once, as one segment; merging as before.
constexpr std::string_view kBatchWrites =
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('hashsize', 33554432);"
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('automerge', 4);"
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('crisismerge', 16);";

Result<Db> open_with_schema(const std::string& name) {
  auto db = Db::open(name, OpenMode::kReadWriteCreate);
  if (!db) return db;
  if (auto st = db->exec(kSchema); !st) return std::unexpected(st.error());
  return db;
}

// A transcript file as listed, with what its metadata said.
struct ListedFile {
  fs::path path;
  std::string text;  // the path as text (invalid UTF-8 replaced)
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};

Status delete_file_rows(Db& db, const std::string& path) {
  if (auto st = db.execute(kDeleteFts, path); !st) return st;
  return db.execute(kDeleteRows, path);
}

// A file read and waiting to be stored.
struct ReadFile {
  const ListedFile* file;
  std::vector<TalkRow> rows;
};

// Writes a file's rows and their full-text entries (inside the caller's
// transaction); answers the pieces written.
Result<std::uint64_t> insert_rows(Db& db, const ListedFile& file, const std::vector<TalkRow>& rows) {
  auto insert_row = db.cached(kInsertRow);
  if (!insert_row) return std::unexpected(insert_row.error());
  Statement* row_stmt = insert_row->get();
  auto insert_fts = db.cached(kInsertFts);
  if (!insert_fts) return std::unexpected(insert_fts.error());
  Statement* fts_stmt = insert_fts->get();
  std::uint64_t pieces = 0;
  for (const auto& row : rows) {
    for (std::string_view piece : talk_pieces(row.text)) {
      row_stmt->reset();
      row_stmt->bind_all(file.text, static_cast<std::int64_t>(row.line), static_cast<std::int64_t>(row.pos), row.at,
                         row.project, row.role, row.session);
      if (auto st = row_stmt->run(); !st) return std::unexpected(st.error());
      fts_stmt->reset();
      fts_stmt->bind(1, piece);
      if (auto st = fts_stmt->run(); !st) return std::unexpected(st.error());
      ++pieces;
    }
  }
  return pieces;
}

// Replaces the rows of every file of the batch in one transaction, so a
// search or a crash sees each file's old rows or its new ones; answers the
// pieces written. Nothing is kept of a batch that fails. FTS5 writes the
// entries it holds in memory out as a segment whenever a statement that may
// have to be undone on its own begins (the deletes, the `seen` upsert), so
// the old rows of the whole batch go first and its `seen` rows last: the
// batch's new entries are written out once, not once per file.
Result<std::uint64_t> store_batch(Db& db, const std::vector<ReadFile>& batch, const TalkRefreshOptions& options) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return std::unexpected(st.error());
  for (const auto& read : batch) {
    if (auto st = delete_file_rows(db, read.file->text); !st) return std::unexpected(st.error());
  }
  std::uint64_t pieces = 0;
  for (const auto& read : batch) {
    auto written = insert_rows(db, *read.file, read.rows);
    if (!written) return written;
    pieces += *written;
  }
  for (const auto& read : batch) {
    const ListedFile& file = *read.file;
    if (auto st = db.execute(kMarkSeen, file.text, file.size, file.mtime_ms); !st) return std::unexpected(st.error());
  }
  if (options.before_commit) options.before_commit();
  if (auto st = tx.commit(); !st) return std::unexpected(st.error());
  return pieces;
}

// The write settings for a refresh of `changed`.
std::string_view write_settings(const std::vector<ListedFile>& changed, const TalkRefreshOptions& options) {
  if (options.fts_writes == TalkFtsWrites::kFts5Defaults) return kFts5DefaultWrites;
  std::uint64_t bytes = 0;
  for (const auto& file : changed) bytes += static_cast<std::uint64_t>(file.size);
  return bytes >= options.bulk_bytes ? kTalkBulkWrites : kBatchWrites;
}

Status apply_settings(TalkIndex& index, std::string_view settings) {
  auto db = index.lock();
  if (!db) return std::unexpected(db.error());
  Transaction tx(**db);
  if (auto st = tx.begin(); !st) return st;
  if (auto st = (*db)->exec(settings); !st) return st;
  return tx.commit();
}

// Merges every segment into one, a step at a time, each step a transaction
// of its own under the talk lock, until a step finds nothing to do.
Status merge_segments(TalkIndex& index) {
  for (;;) {
    auto db = index.lock();
    if (!db) return std::unexpected(db.error());
    const std::int64_t before = sqlite3_total_changes64((*db)->raw());
    if (auto st = (*db)->exec(kTalkMergeStep); !st) return st;
    // A step that found nothing to merge makes fewer than two changes.
    if (sqlite3_total_changes64((*db)->raw()) - before < 2) return {};
  }
}

// Whether `seen` holds the file with this size and time; an error counts as changed.
bool unchanged(TalkIndex& index, const ListedFile& file) {
  auto db = index.lock();
  if (!db) return false;
  auto stmt = (*db)->prepare(kUnchanged);
  if (!stmt) return false;
  stmt->bind_all(file.text, file.size, file.mtime_ms);
  auto row = stmt->step();
  return row && *row;
}

std::int64_t mtime_ms(const struct stat& st) {
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

std::optional<ListedFile> listed_file(const fs::path& path, std::int64_t cutoff_seconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // no metadata: passed over, pruned later
  if (!S_ISREG(st.st_mode)) return std::nullopt;  // a pipe or a device is never read: passed over, pruned later
  if (st.st_mtim.tv_sec < cutoff_seconds) return std::nullopt;
  return ListedFile{path, path_text(path), static_cast<std::int64_t>(st.st_size), mtime_ms(st)};
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return {};
  return home;
}

// Removes the rows and `seen` entries of every path not visited.
Status prune(TalkIndex& index, const std::set<std::string>& visited, std::uint64_t& pruned) {
  auto db = index.lock();
  if (!db) return std::unexpected(db.error());
  std::vector<std::string> gone;
  {
    auto stmt = (*db)->prepare("SELECT path FROM seen");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (stmt->is_null(0)) continue;  // not a path: passed over
      std::string path = stmt->text(0);
      if (!visited.contains(path)) gone.push_back(std::move(path));
    }
  }
  if (gone.empty()) return {};
  Transaction tx(**db);
  if (auto st = tx.begin(); !st) return st;
  for (const auto& path : gone) {
    if (auto st = delete_file_rows(**db, path); !st) return st;
    if (auto st = (*db)->execute(kDeleteSeen, path); !st) return st;
  }
  if (auto st = tx.commit(); !st) return st;
  pruned = gone.size();
  return {};
}

// The files to read: every transcript in listing order whose path, size or
// time is not in `seen`; every file met goes into `visited`.
std::vector<ListedFile> changed_files(TalkIndex& index, std::set<std::string>& visited) {
  const fs::path home = home_folder();
  const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) - kTalkWindowSeconds;
  std::vector<ListedFile> changed;
  for (const fs::path& root : {home / ".claude" / "projects", home / ".codex" / "sessions"}) {
    for (const fs::path& path : list_jsonl_files(root)) {
      auto file = listed_file(path, cutoff);
      if (!file) continue;
      visited.insert(file->text);
      if (!unchanged(index, *file)) changed.push_back(std::move(*file));
    }
  }
  return changed;
}

unsigned reader_threads(const TalkRefreshOptions& options) {
  if (options.readers > 0) return options.readers;
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, kTalkReaders);
}

// Stores the changed files, read ahead on a few threads, in listing order and
// in batches: false when it stopped at a database error.
bool store_changed(TalkIndex& index, const std::vector<ListedFile>& changed, const TalkRefreshOptions& options,
                   TalkRefreshTally& tally) {
  if (changed.empty()) return true;
  auto stopped = [](const Error& error) {
    launch_log(fmt::format("talk: refresh stopped: {}", error.message));
    return false;
  };
  const std::string_view settings = write_settings(changed, options);
  if (auto st = apply_settings(index, settings); !st) return stopped(st.error());
  std::vector<TalkFile> files;
  for (const auto& file : changed) files.push_back(TalkFile{file.path, static_cast<std::uint64_t>(file.size)});
  TalkGatherer gatherer(std::move(files), reader_threads(options), kTalkReadAheadBytes);
  size_t next = 0;
  while (next < changed.size()) {
    // Gathered without the talk lock: searches run while the readers work.
    std::vector<ReadFile> batch;
    std::uint64_t text_bytes = 0;
    while (next < changed.size() && batch.size() < kTalkBatchFiles && text_bytes < kTalkBatchBytes) {
      ReadFile read{&changed[next++], std::move(*gatherer.take())};
      for (const auto& row : read.rows) text_bytes += row.text.size();
      batch.push_back(std::move(read));
    }
    auto db = index.lock();
    auto written = db ? store_batch(**db, batch, options) : Result<std::uint64_t>(std::unexpected(db.error()));
    if (!written) return stopped(written.error());
    tally.files_read += batch.size();
    tally.rows_written += *written;
  }
  if (settings != kTalkBulkWrites) return true;  // merged as the batches came
  // Settings first: an interrupted merge leaves an index that merges as usual.
  if (auto st = apply_settings(index, kBatchWrites); !st) return stopped(st.error());
  if (auto st = merge_segments(index); !st) return stopped(st.error());
  return true;
}

// The refresh with the guard held: false when it stopped at a database error.
bool refresh_files(TalkIndex& index, const TalkRefreshOptions& options, TalkRefreshTally& tally) {
  std::set<std::string> visited;
  const std::vector<ListedFile> changed = changed_files(index, visited);
  if (!store_changed(index, changed, options, tally)) return false;
  if (auto st = prune(index, visited, tally.files_pruned); !st) {
    launch_log(fmt::format("talk: refresh stopped: {}", st.error().message));
    return false;
  }
  return true;
}

Lazy<TalkIndex>& process_index() {
  static Lazy<TalkIndex> index(
      []() -> Result<std::shared_ptr<TalkIndex>> { return TalkIndex::open(data_dir() / kTalkFileName); });
  return index;
}

}  // namespace

TalkIndex::TalkIndex(fs::path file, bool read_only, bool in_memory, Db db)
    : file_(std::move(file)), read_only_(read_only), in_memory_(in_memory), db_(std::move(db)) {}

std::shared_ptr<TalkIndex> TalkIndex::open(const fs::path& file) {
  auto db = open_with_schema(file.string());
  if (db) return std::shared_ptr<TalkIndex>(new TalkIndex(file, false, false, std::move(*db)));
  launch_log(fmt::format("talk: {} would not open ({}); searching nothing", path_text(file), db.error().message));
  auto memory = open_with_schema(":memory:");
  if (!memory) throw std::runtime_error("an in-memory database");
  return std::shared_ptr<TalkIndex>(new TalkIndex(file, false, true, std::move(*memory)));
}

std::shared_ptr<TalkIndex> TalkIndex::open_read_only(const fs::path& file) {
  auto db = Db::open(file.string(), OpenMode::kReadOnly);
  // a missing file is not an error here: `lock` tries again on each use
  return std::shared_ptr<TalkIndex>(new TalkIndex(file, true, false, db ? std::move(*db) : Db()));
}

Result<Locked<Db>> TalkIndex::lock() {
  auto db = db_.lock();
  if (!db) return std::unexpected(db.error());
  if ((*db)->is_open()) return db;
  if (!read_only_) return fail("talk: the index is not open");  // never happens: open() always gives a connection
  auto opened = Db::open(file_.string(), OpenMode::kReadOnly);
  if (!opened) return std::unexpected(opened.error());
  **db = std::move(*opened);
  return db;
}

TalkRefreshTally refresh_talk_index(TalkIndex& index, const TalkRefreshOptions& options) {
  TalkRefreshTally tally;
  std::unique_lock<std::mutex> guard(index.refresh_guard(), std::try_to_lock);
  if (!guard.owns_lock()) return tally;  // another refresh is running
  tally.ran = true;
  const auto started = std::chrono::steady_clock::now();
  if (!refresh_files(index, options, tally)) return tally;
  if (tally.files_read > 0) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    launch_log(fmt::format("talk: read {} session files, {} rows, in {}", tally.files_read, tally.rows_written,
                           duration_text(elapsed)));
  }
  return tally;
}

std::shared_ptr<TalkIndex> talk_index() {
  auto index = process_index().get();
  if (!index) throw std::runtime_error(index.error().message);  // the opener only fails as an impossible state
  return *index;
}

void use_read_only_talk_index() {
  (void)process_index().install(TalkIndex::open_read_only(data_dir() / kTalkFileName));  // one there already: kept
}

void reset_talk_index_for_tests() { process_index().reset(); }

void talk_refresh_thread() { (void)refresh_talk_index(*talk_index()); }

Status clear_talk_index() {
  auto db = talk_index()->lock();
  if (!db) return std::unexpected(db.error());
  return (*db)->exec(kEmpty);
}

std::string duration_text(std::chrono::milliseconds elapsed) {
  const auto ms = std::max<std::int64_t>(0, elapsed.count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace korvel
