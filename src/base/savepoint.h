// A named SQLite savepoint: all or nothing for a group of statements, whether
// or not a transaction is open already (outside one it opens and commits its
// own; inside one it nests, and the enclosing commit decides).
#pragma once

#include <string>
#include <utility>

#include "base/sqlite.h"

namespace korvel {

// Undone on scope exit unless `release` succeeded. A savepoint that opened
// the transaction is rolled back whole when its release (the commit) fails,
// so the connection is left with no transaction open.
class Savepoint {
 public:
  Savepoint(Db& db, std::string name) : db_(db), name_(std::move(name)) {}
  ~Savepoint() {
    if (!active_) return;
    if (outermost_) {
      db_.rollback();
      return;
    }
    // A failure here leaves the enclosing transaction to roll back: nothing
    // of the group is kept either way.
    (void)db_.exec("ROLLBACK TO " + name_);
    (void)db_.exec("RELEASE " + name_);
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  [[nodiscard]] Status begin() {
    outermost_ = !db_.in_transaction();
    auto st = db_.exec("SAVEPOINT " + name_);
    active_ = st.has_value();
    return st;
  }
  [[nodiscard]] Status release() {
    auto st = db_.release(name_, outermost_);
    if (st || outermost_) active_ = false;  // a failed outermost release was rolled back
    return st;
  }

 private:
  Db& db_;
  std::string name_;
  bool active_ = false;
  bool outermost_ = false;  // opened the transaction: its release commits
};

}  // namespace korvel
