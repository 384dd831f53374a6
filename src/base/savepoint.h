// A named SQLite savepoint: all or nothing for a group of statements, whether
// or not a transaction is open already (outside one it opens and commits its
// own; inside one it nests, and the enclosing commit decides).
#pragma once

#include <string>
#include <utility>

#include "base/sqlite.h"

namespace korvel {

// Rolled back to and released on scope exit unless `release` succeeded.
class Savepoint {
 public:
  Savepoint(Db& db, std::string name) : db_(db), name_(std::move(name)) {}
  ~Savepoint() {
    if (!active_) return;
    // A failure here leaves the enclosing transaction to roll back: nothing
    // of the group is kept either way.
    (void)db_.exec("ROLLBACK TO " + name_);
    (void)db_.exec("RELEASE " + name_);
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  [[nodiscard]] Status begin() {
    auto st = db_.exec("SAVEPOINT " + name_);
    active_ = st.has_value();
    return st;
  }
  [[nodiscard]] Status release() {
    auto st = db_.exec("RELEASE " + name_);
    if (st) active_ = false;
    return st;
  }

 private:
  Db& db_;
  std::string name_;
  bool active_ = false;
};

}  // namespace korvel
