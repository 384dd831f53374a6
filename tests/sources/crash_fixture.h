// Processes killed with SIGKILL at a chosen point. The test program runs
// itself again as the child (a test of a "...CrashChild" suite, which skips
// unless the environment names its mode); the child writes "stopped" to the
// mark file at its stop point and waits there, and the parent kills it. A
// child that ends its work without reaching the point writes "finished".
//
// Also: every row the import and the removal write, as one comparable list,
// and a stop point after the n-th commit to either database of the store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "local/store.h"
#include "local/store_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace korvel::testing {

inline constexpr const char* kCrashMode = "KORVEL_CRASH_MODE";
inline constexpr const char* kCrashFolder = "KORVEL_CRASH_FOLDER";
inline constexpr const char* kCrashMark = "KORVEL_CRASH_MARK";

// In the child: the mode the parent gave, or "" when this is no child.
inline std::string crash_mode() {
  const char* mode = std::getenv(kCrashMode);
  return mode == nullptr ? "" : mode;
}

inline std::string crash_folder() {
  const char* folder = std::getenv(kCrashFolder);
  return folder == nullptr ? "" : folder;
}

// In the child: tells the parent `what` (renamed into place, so the parent
// never reads half of it).
inline void write_mark(const std::string& what) {
  const std::filesystem::path mark = std::getenv(kCrashMark);
  write_file(mark.string() + ".part", what);
  std::filesystem::rename(mark.string() + ".part", mark);
}

// In the child: announces the stop point and waits for the parent's SIGKILL.
[[noreturn]] inline void stop_here() {
  write_mark("stopped");
  for (;;) ::pause();
}

// In the child: stops (stop_here) right after the `n`-th commit, counted from
// now, to either database of `store`, before the committing call returns.
inline void stop_after_commit(Store& store, int n) {
  static std::atomic<int> left{0};
  left = n;
  auto hook = [](void*, sqlite3*, const char*, int) -> int {
    if (--left == 0) stop_here();
    return SQLITE_OK;
  };
  sqlite3_wal_hook((*store.index.lock())->db.raw(), hook, nullptr);
  sqlite3_wal_hook((*store.timeline.lock())->raw(), hook, nullptr);
}

// In the parent: runs the child test `filter` in `mode`, waits for its mark
// and kills it when it stopped. Answers the mark ("stopped" or "finished"),
// or what went wrong.
inline std::string run_crash_child(const std::string& filter, const std::string& mode,
                                   const std::filesystem::path& folder, const std::filesystem::path& mark) {
  std::filesystem::remove(mark);
  ProcessOptions options;
  options.env = {{kCrashMode, mode}, {kCrashFolder, folder.string()}, {kCrashMark, mark.string()}};
  auto child = spawn_child({"/proc/self/exe", "--gtest_filter=" + filter}, options);
  if (!child) return "no child: " + child.error().message;
  std::optional<int> ended;
  const bool marked = eventually(
      [&] {
        if (std::filesystem::exists(mark)) return true;
        ended = child->wait(std::chrono::milliseconds(0));
        return ended.has_value();
      },
      std::chrono::minutes(3));
  if (!marked) {
    child->kill();
    return "the child never reached its mark";
  }
  if (!std::filesystem::exists(mark)) return "the child ended without a mark";
  const std::string what = read_file(mark);
  if (what == "stopped") {
    child->kill();
  } else {
    (void)child->wait(std::nullopt);  // it finished on its own
  }
  return what;
}

// Every row a source leaves in both databases, one text per row, each kind
// of row in a fixed order; the integrity checks and a count of chunks
// without their full-text row come first.
inline std::vector<std::string> source_rows(Store& store) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& kind, const std::vector<std::string>& rows) {
    for (const auto& row : rows) out.push_back(kind + "|" + row);
  };
  {
    auto index = store.index.lock();
    Db& db = (*index)->db;
    add("index integrity", column_of(db, "PRAGMA integrity_check"));
    add("chunks without full text",
        column_of(db, "SELECT count(*) FROM chunks WHERE rowid NOT IN (SELECT rowid FROM chunks_fts)"));
    add("full-text rows without chunk",
        column_of(db, "SELECT count(*) FROM chunks_fts WHERE rowid NOT IN (SELECT rowid FROM chunks)"));
    add("file",
        column_of(db, "SELECT path || '|' || root || '|' || hash || '|' || source_kind FROM files ORDER BY path"));
    add("chunk", column_of(db,
                           "SELECT f.path || '|' || c.ord || '|' || coalesce(c.label, '') || '|' || "
                           "coalesce(c.line_start, '') || '|' || hex(c.vec) FROM chunks c JOIN files f "
                           "ON f.id = c.file ORDER BY f.path, c.ord"));
    add("root", column_of(db,
                          "SELECT path || '|' || source_kind || '|' || coalesce(merkle, '') || '|' || "
                          "(indexed_at IS NOT NULL) FROM roots ORDER BY path"));
    add("pending removal", column_of(db, "SELECT path FROM pending_removals ORDER BY path"));
  }
  auto timeline = store.timeline.lock();
  Db& db = **timeline;
  add("timeline integrity", column_of(db, "PRAGMA integrity_check"));
  add("event", column_of(db,
                         "SELECT id || '|' || kind || '|' || coalesce(project, '') || '|' || source_kind || "
                         "'|' || ts || '|' || text FROM events ORDER BY id"));
  add("entity", column_of(db,
                          "SELECT text || '|' || kind || '|' || ref || '|' || coalesce(project, '') "
                          "FROM entities ORDER BY text, kind, ref"));
  add("promise", column_of(db,
                           "SELECT id || '|' || status || '|' || coalesce(due_at, '') || '|' || text "
                           "FROM promises ORDER BY id"));
  return out;
}

// The rows of `kind` in a source_rows list.
inline std::vector<std::string> rows_of(const std::vector<std::string>& rows, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (row.starts_with(kind + "|")) out.push_back(row);
  }
  return out;
}

// Replaces the contents of `to` by a copy of `from`'s.
inline void replace_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace korvel::testing
