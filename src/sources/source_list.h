// The source list of the settings page, the projects a call can be filed
// under, the store's counts for the home page and the file sources seen on the
// timeline: the read-only commands sources_list, source_projects, stats and
// list_sources. The roots are the rows of `roots` in index.sqlite; a root's
// display name is project_name (names.json, else the folder's own name), and
// the timeline counts are made per display name.
//
// Locks: the index lock is taken and released before the timeline lock; the
// two are never held together. Requires: neither held by the caller. A
// poisoned lock answers kPoisonedLock and nothing else is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sources/import_queue.h"

namespace korvel {

class CommandTable;

// One root as the settings page lists it.
struct SourceRow {
  std::string id;                     // the root's path exactly as stored
  std::string title;                  // its display name
  std::string detail;                 // the path written short (short_path)
  std::string status;                 // "3 commits, 1 notes", "3 commits", "1 notes", "Indexed",
                                      // "<detail> does not exist" or "<detail> was moved or removed"
  std::optional<std::string> parent;  // the innermost other root that contains it

  bool operator==(const SourceRow&) const = default;
};

// Every root, in path order (compared component by component, the leading
// "/" before every name, so a folder's sub-folders follow it directly). The
// parent is the other root (different path text) whose components lead this
// path's, the longest path text winning, the later in path order on a tie.
// The status counts the events of kind "commit" and "note" of the display
// name (a failing count is 0), but for a root among `vanished` (the watcher's
// vanished_roots: the folder was moved or deleted): its status is "<detail>
// does not exist" while its path leads to no folder, and "<detail> was moved
// or removed" once a folder is there again, until the refresh pass watches
// it again (its rows describe the old folder until then). `home` is the value of
// HOME (none or empty: paths are shown whole). Reading the roots fails only
// by a poisoned lock (a database error lists no roots).
[[nodiscard]] Result<std::vector<SourceRow>> list_source_rows(Store& store, const std::optional<std::string>& home,
                                                              const std::vector<std::string>& vanished = {});

// `path` with a leading `home` folder written as "~" (the home folder itself
// is "~", /home/me/code is "~/code"); only whole components are replaced, so
// /home/meg stays as it is with home /home/me. A `home` that is none, empty
// or not valid UTF-8 leaves every path whole.
std::string short_path(const std::string& path, const std::optional<std::string>& home);

// [{"id", "title", "detail", "status", "parent" (null when none)}, ...]
Json source_rows_json(const std::vector<SourceRow>& rows);

struct SourceProject {
  std::string path;  // the root's path as stored
  std::string name;  // its display name
};

// One per root, in the order the database yields them; names are looked up
// while the index lock is held. Fails only by a poisoned lock.
[[nodiscard]] Result<std::vector<SourceProject>> list_source_projects(Store& store);

// [{"path", "name"}, ...]
Json source_projects_json(const std::vector<SourceProject>& projects);

struct StoreStats {
  std::int64_t events = 0;    // every timeline event
  std::int64_t promises = 0;  // tasks whose status is exactly "open"
  std::int64_t sources = 0;   // roots
};

// The three counts; a failing count is 0. Fails only by a poisoned lock.
[[nodiscard]] Result<StoreStats> store_stats(Store& store);

// {"events", "promises", "sources"}
Json store_stats_json(const StoreStats& stats);

// [[source kind, source ref, latest ts], ...] for the local, repo and git
// sources seen on the timeline, latest first; rows that cannot be read as
// text are skipped. Opens `store_access`'s store (its error answered as it
// stands) and takes the timeline lock alone.
[[nodiscard]] Result<Json> list_sources(const StoreAccess& store_access);

// Registers sources_list (reading HOME once per call), source_projects and
// stats, with no arguments, and the source-changing commands of this folder:
// remove_source and index_cancel (source_removal.h) and rename_source
// (rename_source.h). All run on the blocking pool over `queue`'s store and
// registry, but for list_sources (no arguments), answered on the call.
[[nodiscard]] Status register_source_list_commands(CommandTable& table, const ImportQueue& queue);

}  // namespace korvel
