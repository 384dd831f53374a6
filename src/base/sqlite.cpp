/*
 * Wraps a SQLite connection and its statements so that failures come back as Result values. Db
 * opens the connection and prepares statements; a Statement is bound, stepped and read, and
 * finalised when destroyed. Bind calls return no error: the first failure is kept and answered by
 * the next step. The connection also keeps a list of prepared statements in order of use and lends
 * them out through CachedStatement handles, which count themselves on the entry so that it is not
 * evicted under them.
 */
#include "base/sqlite.h"

#include <algorithm>

#include <sqlite3.h>

namespace korvel {

Error sqlite_error(sqlite3* db, int rc) {
  // The connection's message is more detailed but describes its latest failure, so it is used only
  // while that code is still rc; otherwise the general text for rc is taken.
  if (db != nullptr && sqlite3_errcode(db) == rc) return Error{sqlite3_errmsg(db)};
  return Error{sqlite3_errstr(rc)};
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    bind_error_ = other.bind_error_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Keeps the first failure, as a chain of binds goes on after an error.
void Statement::note(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once this returns.
  note(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  // An empty std::vector has no data pointer, and SQLite binds a null
  // pointer as NULL: an empty value must stay an empty BLOB.
  if (data == nullptr && size == 0) {
    note(sqlite3_bind_zeroblob(stmt_, index, 0));
    return *this;
  }
  note(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Statement::step() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // A statement with a failed bind is not executed, as it would run with NULL in place of the
  // value.
  if (bind_error_ != 0) return std::unexpected(Error{sqlite3_errstr(bind_error_)});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db, rc));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Status Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; without this, a reused statement could run with those of
  // its previous use.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kReal;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its length. Passing the length keeps embedded zero bytes.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  // Tested before text(), which gives "" for NULL as well as for an empty string.
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::string_view Statement::blob_view(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  // SQLite also gives a null pointer for a BLOB of length zero, so that and NULL look alike here;
  // is_null tells them apart.
  if (p == nullptr) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> Statement::blob(int column) const {
  auto v = blob_view(column);
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

// ---- Db ----

Result<Db> Db::open(const std::string& path, OpenMode mode) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open usually yields a handle. Its message has to be copied before the handle
    // is closed.
    Error e = sqlite_error(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(raw, 0);
  // Another process (the command-line modes beside the desktop application)
  // may hold the file for a moment: wait for it rather than fail at once.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  Db db;
  db.db_ = raw;
  return db;
}

Db::Db(Db&& other) noexcept { *this = std::move(other); }

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    other.db_ = nullptr;
    // Moving a std::list keeps its nodes in place, so the iterators in the index and the pointers
    // in live handles stay valid.
    cache_ = std::move(other.cache_);
    cache_index_ = std::move(other.cache_index_);
    other.cache_.clear();
    other.cache_index_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // The index holds iterators into the list, so it is emptied first.
  cache_index_.clear();
  cache_.clear();  // statements are finalised before the connection closes
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite and is copied into the error before being freed.
    Error e{message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(e);
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  // SQL made up of blanks or comments compiles without an error but yields no statement.
  if (stmt == nullptr) return fail("empty statement");
  return Statement(stmt);
}

// A moved-from handle has no statement and no count to lower, so it leaves the entry alone.
CachedStatement::~CachedStatement() {
  if (stmt_ == nullptr) return;
  (void)stmt_->reset();  // an error repeats the last step's, already answered
  --*holders_;
}

Result<CachedStatement> Db::cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_index_.find(key); it != cache_index_.end()) {
    // Splicing moves the node to the front without invalidating its iterator, so the index needs
    // no update. The entry's address stays the same too, which handles already lent rely on.
    cache_.splice(cache_.begin(), cache_, it->second);
    CacheEntry& entry = cache_.front();
    entry.stmt.reset();
    return CachedStatement(&entry.stmt, &entry.holders);
  }
  // Prepared before anything is evicted, so SQL that fails to compile costs no cached entry.
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  // The least recently used entries that no handle holds make room; while
  // more are held the cache grows, and shrinks back once they are let go.
  while (cache_.size() >= kStatementCacheSize) {
    auto unheld = std::find_if(cache_.rbegin(), cache_.rend(), [](const CacheEntry& e) { return e.holders == 0; });
    if (unheld == cache_.rend()) break;
    // The index entry goes first, as its key is read from the node about to be erased.
    cache_index_.erase(unheld->sql);
    // A reverse iterator's base() points one element past it, so advancing once before taking
    // base() gives the element found.
    cache_.erase(std::next(unheld).base());
  }
  cache_.push_front(CacheEntry{key, std::move(*prepared)});
  cache_index_[key] = cache_.begin();
  return CachedStatement(&cache_.front().stmt, &cache_.front().holders);
}

// IMMEDIATE takes the write lock at the start; a plain BEGIN leaves that to the first write, which
// may then fail halfway through the work.
Status Db::begin(bool immediate) { return exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
Status Db::commit() {
  auto st = exec("COMMIT");
  if (!st) rollback();
  return st;
}

Status Db::release(std::string_view name, bool outermost) {
  // SQLite undoes the pages of a release whose commit fails, but keeps the
  // transaction (and its savepoint) open: nothing later would ever commit.
  auto st = exec("RELEASE " + std::string(name));
  if (!st && outermost) rollback();
  return st;
}

// SQLite leaves autocommit mode at BEGIN or at an outermost SAVEPOINT, so both count as open.
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Db::rollback() {
  // Nothing to undo when no transaction is open (SQLite may have rolled back
  // itself after an error): the failure is expected and harmless.
  if (in_transaction()) (void)exec("ROLLBACK");
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

Result<std::vector<std::string>> Db::table_columns(std::string_view table) {
  auto stmt = prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    names.push_back(stmt->text(0));
  }
}

Result<bool> Db::has_table(std::string_view table) {
  auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  // A row means the name was found, so the step's own result is the answer.
  return stmt->step();
}

}  // namespace korvel
