// A store opened in a temporary data directory with a stand-in model, the
// test's own import queue and command table over it, and small helpers for
// reading rows back in one line.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_part/commands.h"
#include "base/command_table.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "local/store.h"
#include "sources/import_queue.h"
#include "support/command_answer.h"
#include "support/stand_in_model.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// Sets TZ for the scope and makes the C library read it again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

// The first column of every row, as text ("NULL" for null); an error as one
// "error: ..." entry.
inline std::vector<std::string> column_of(Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  if (!stmt) return {"error: " + stmt.error().message};
  while (true) {
    auto row = stmt->step();
    if (!row) return {"error: " + row.error().message};
    if (!*row) return out;
    out.push_back(stmt->is_null(0) ? "NULL" : stmt->text(0));
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path(), stand_in_.model());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    store_access_ = StoreAccess(store_);
    imports_ = ImportQueue(store_access_);
  }

  // The test lets go of its store: both databases close (another process
  // may open them), and the queue and commands work on no store.
  void release_store() {
    store_.reset();
    use_store_access(StoreAccess(std::shared_ptr<Store>()));
  }

  // From here on the test's queue and commands work on `access` instead.
  void use_store_access(StoreAccess access) {
    store_access_ = std::move(access);
    imports_ = ImportQueue(store_access_);
    commands_.reset();
  }

  // Every command of the application, over this test's store and queue;
  // registered on first use.
  CommandTable& commands() { return commands_.over(imports_); }
  // The answer of a command of commands(), as testing::command_answer gives it.
  std::string command_answer(const std::string& name, Json args = Json::object()) {
    return testing::command_answer(commands(), name, std::move(args));
  }

  // Runs SQL on the timeline under its lock; fails the test on error.
  void exec(const std::string& sql) {
    auto db = store_->timeline.lock();
    ASSERT_TRUE(db);
    auto st = (*db)->exec(sql);
    ASSERT_TRUE(st) << st.error().message << " in " << sql;
  }

  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    auto db = store_->timeline.lock();
    return column_of(**db, sql);
  }

  StandInModel stand_in_;  // the store's model: hash vectors unless a test says otherwise
  TempDir dir_;
  ScopedEnv data_{"KORVEL_DATA", dir_.path().c_str()};
  std::shared_ptr<Store> store_;
  StoreAccess store_access_{std::shared_ptr<Store>()};  // around store_ once it is open
  ImportQueue imports_{store_access_};                  // over store_access_ once the store is open
  testing::AppCommands commands_;
};

// ISO 8601 UTC text of a Unix time.
inline std::string iso_utc(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Unix time of the start of the local day containing `t` (TZ as set).
inline std::time_t local_day_start(std::time_t t, int day_offset = 0) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += day_offset;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace korvel::testing
