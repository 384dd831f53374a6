// A thin SQLite layer: one connection, numbered parameters, a small cache of
// prepared statements and explicit transactions.
//
// A connection is not thread-safe (it is opened in no-mutex mode); the owner
// guards it with a lock of its own.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

// The error of a failed SQLite call: SQLite's own message for the connection
// (or for the result code when there is no connection).
[[nodiscard]] Error sqlite_error(sqlite3* db, int rc);

// The storage class of a column's value in the current row.
enum class ColumnType { kInteger, kReal, kText, kBlob, kNull };

// Wraps one prepared statement. Parameters are numbered from 1 (?1, ?2, ...).
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // An empty value (size 0, data possibly null) binds an empty BLOB, not NULL.
  Statement& bind_blob(int index, const void* data, size_t size);

  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when done. A failed bind
  // before it is reported here.
  [[nodiscard]] Result<bool> step();
  // Steps until done (for statements that return no rows worth reading).
  [[nodiscard]] Status run();
  // Clears bindings and rewinds for another use. Answers the code SQLite's
  // reset gives: an error repeats the failure of the last step (already
  // answered by that step), so callers may pass it over.
  Status reset();

  // Column accessors for the current row, as SQLite reads them. What a NULL
  // value gives is said on each.
  int column_count() const;
  ColumnType column_type(int column) const;                    // NULL: kNull
  bool is_null(int column) const;                              // NULL: true
  std::int64_t int64(int column) const;                        // NULL: 0
  double real(int column) const;                               // NULL: 0.0
  std::string text(int column) const;                          // NULL: ""
  std::optional<std::string> optional_text(int column) const;  // NULL: none
  std::vector<std::uint8_t> blob(int column) const;            // NULL: empty
  std::string_view blob_view(int column) const;                // NULL: empty; valid until the next step or reset

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void note(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;  // first failed bind since the last reset
};

// A statement lent by a connection's cache (Db::cached). The handle resets
// the statement when it goes, so a statement stepped onto a row does not hold
// the connection's read open (and the WAL unchecked) until its next use; while
// a handle lives its statement stays in the cache. The connection outlives its
// handles.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), holders_(std::exchange(other.holders_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* get() const { return stmt_; }
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  friend class Db;
  CachedStatement(Statement* stmt, int* holders) : stmt_(stmt), holders_(holders) { ++*holders_; }
  Statement* stmt_;
  int* holders_;  // the cache entry's count of live handles
};

enum class OpenMode { kReadWriteCreate, kReadWrite, kReadOnly };

class Db {
 public:
  // Opens `path` (a file name or a "file:" URI) in no-mutex mode, waiting up
  // to kBusyTimeoutMs for locks held by other connections.
  [[nodiscard]] static Result<Db> open(const std::string& path, OpenMode mode = OpenMode::kReadWriteCreate);

  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements separated by semicolons.
  [[nodiscard]] Status exec(std::string_view sql);
  // Prepares a statement for one use.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Lends a statement from the connection's cache of 16 (the least recently
  // used one that no handle holds goes first), prepared on first use; it comes
  // back reset with no bindings, and is reset again when the handle goes.
  [[nodiscard]] Result<CachedStatement> cached(std::string_view sql);

  // Prepares, binds ?1.. and runs a statement that returns no rows.
  template <class... Args>
  [[nodiscard]] Status execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(args...);
    return stmt->run();
  }

  // Transactions. A transaction scope rolls back unless committed.
  [[nodiscard]] Status begin(bool immediate = false);
  // Commits, answering COMMIT's error. A failed commit (a full disk, an I/O
  // error, a lock) never leaves the transaction open: later statements would
  // nest in it and never be committed, and the write lock would stay held
  // for the connection's life. So it is rolled back here when SQLite left it
  // open.
  [[nodiscard]] Status commit();
  // Rolls the open transaction back; nothing when none is open.
  void rollback();
  // Whether a transaction (or a savepoint) is open on the connection.
  bool in_transaction() const;
  // Releases the savepoint `name`, answering RELEASE's error. When the
  // savepoint is `outermost` (opened with no transaction around it, so its
  // release is the commit), a failed release is handled as a failed commit:
  // the transaction is rolled back. A nested savepoint stays open on failure,
  // for its owner to undo.
  [[nodiscard]] Status release(std::string_view name, bool outermost);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  // Names of a table's columns (empty when the table does not exist).
  [[nodiscard]] Result<std::vector<std::string>> table_columns(std::string_view table);
  // Whether a table (or view) of that name exists.
  [[nodiscard]] Result<bool> has_table(std::string_view table);

  sqlite3* raw() const { return db_; }
  void close();

 private:
  struct CacheEntry {
    std::string sql;
    Statement stmt;
    int holders = 0;  // live handles; a held entry is never evicted
  };
  sqlite3* db_ = nullptr;
  std::list<CacheEntry> cache_;  // most recently used first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> cache_index_;
};

// Rolls back on scope exit unless `commit` succeeded.
class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) {}
  ~Transaction() {
    if (active_) db_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] Status begin(bool immediate = false) {
    auto st = db_.begin(immediate);
    active_ = st.has_value();
    return st;
  }
  [[nodiscard]] Status commit() {
    auto st = db_.commit();
    if (st) active_ = false;
    return st;
  }

 private:
  Db& db_;
  bool active_ = false;
};

inline constexpr size_t kStatementCacheSize = 16;
// How long a statement waits for another connection's lock before it fails
// with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace korvel
