/*
 * Turns the stored roots and the timeline into the answers of the source list, project and count
 * commands, and enters those commands, with the ones that change sources, in the command table. A
 * root's path is the starting point: its display name, short form, parent and status all derive
 * from it, and the display name then selects the events to count. Query functions return typed
 * rows or an error, and separate functions shape the rows as JSON, so the queries stay free of the
 * answer's format. Failures are graded: a lock that cannot be taken ends the request, while a
 * single failed count just reads as 0.
 */
#include "sources/source_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/command_table.h"
#include "base/text.h"
#include "local/store.h"
#include "local/store_command.h"
#include "sources/import_queue.h"
#include "sources/rename_source.h"
#include "sources/roots.h"
#include "sources/source_removal.h"
#include "sources/watcher.h"

namespace korvel {
namespace {

// The grouping is by source_ref alone. SQLite fills a bare column beside max() from the row
// holding the maximum, so a ref recorded under both 'repo' and 'git' gives one row, with the kind
// of its latest event.
constexpr const char* kListSources =
    "SELECT source_kind, source_ref, max(ts) FROM events WHERE source_kind IN ('local','repo','git') "
    "GROUP BY source_ref ORDER BY 3 DESC";

// Reads the list_sources rows; a statement error is the answer.
Result<Json> timeline_source_rows(Db& db) {
  auto stmt = db.prepare(kListSources);
  if (!stmt) return std::unexpected(stmt.error());
  Json out = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    // Events without a source_ref form a group of their own under GROUP BY, and max(ts) is null
    // when no event of a group has a ts.
    if (stmt->is_null(0) || stmt->is_null(1) || stmt->is_null(2)) continue;  // not text: skipped
    out.push_back(Json::array({stmt->text(0), stmt->text(1), stmt->text(2)}));
  }
}

// The components of a path: "/" for a leading separator, then the names
// between separators (the empty ones that doubled or trailing separators
// leave are dropped).
std::vector<std::string_view> components(std::string_view path) {
  // "/a//b/" gives "/", "a", "b". The views point into the caller's text, which must outlive the
  // result.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");  // no name can be "/": it stands for the root alone
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Two separators in a row, or the leading one, make end equal start; nothing is added and the
    // scan moves on by one.
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The root sorts before every name; names compare byte by byte (unsigned).
bool component_less(std::string_view a, std::string_view b) {
  // Bytes alone would misplace the root: '/' is 0x2F, after '-' (0x2D) and '.' (0x2E), so a name
  // such as ".x" would sort before it.
  const bool a_root = a == "/", b_root = b == "/";
  if (a_root != b_root) return a_root;
  return a < b;
}

// Comparing whole texts would put "/a/b-c" between "/a/b" and "/a/b/d", as '-' sorts before '/'.
// By components the order is "/a/b", "/a/b/d", "/a/b-c": a folder's content stays right behind it.
bool path_order_less(const std::string& a, const std::string& b) {
  const auto left = components(a), right = components(b);
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), component_less);
}

// The innermost other root containing `path`; `sorted` is in path order, so
// the last of equally long containers is the later one.
std::optional<std::string> parent_of(const std::string& path, const std::vector<std::string>& sorted) {
  // Points into `sorted`, which is not changed here; the text is copied only on return.
  const std::string* best = nullptr;
  for (const auto& other : sorted) {
    if (other == path || !is_at_or_below(path, other)) continue;
    // For "/a/b/c" with the roots "/a" and "/a/b", the first is taken at length 2 and then
    // replaced at length 4. The >= is what lets a later root win a tie.
    if (best == nullptr || other.size() >= best->size()) best = &other;
  }
  return best ? std::optional<std::string>(*best) : std::nullopt;
}

// The one number a cached count statement answers; a failing count is 0.
template <class... Args>
std::int64_t count_of(Db& db, const char* sql, const Args&... args) {
  auto stmt = db.cached(sql);
  if (!stmt) return 0;
  (*stmt)->bind_all(args...);
  auto row = (*stmt)->step();
  // `row` is false on an error and `*row` is false when no row came; both count as 0, so the
  // caller cannot tell a failure from an empty result.
  const std::int64_t count = row && *row ? (*stmt)->int64(0) : 0;
  (*stmt)->reset();  // a statement left on its row would keep the read transaction open
  return count;
}

// Events of `kind` recorded for the project.
std::int64_t count_kind(Db& db, const std::string& project, const char* kind) {
  // Matching is by display name, not by path, so two roots that share a name show the same counts.
  return count_of(db, "SELECT count(*) FROM events WHERE project = ?1 AND kind = ?2", project, kind);
}

// Counts of 3 and 0 give "3 commits". "Indexed" stands for two zeros, which includes counts that
// failed.
std::string status_text(std::int64_t commits, std::int64_t notes) {
  if (commits > 0 && notes > 0) return fmt::format("{} commits, {} notes", commits, notes);
  if (commits > 0) return fmt::format("{} commits", commits);
  if (notes > 0) return fmt::format("{} notes", notes);
  return "Indexed";
}

// The status of a root whose watch ended (moved or deleted), none for
// another: its rows describe the folder as it was, whatever is at its path
// now, until the refresh pass watches it again and reads it again.
std::optional<std::string> missing_status(const std::string& path, const std::string& detail,
                                          const std::vector<std::string>& vanished) {
  // The list decides first: a root outside it keeps its usual status even if its folder is gone
  // from the disk.
  if (std::find(vanished.begin(), vanished.end(), path) == vanished.end()) return std::nullopt;
  std::error_code ec;
  // With the error code the check does not throw, and a path that cannot be examined counts as not
  // existing.
  if (!std::filesystem::is_directory(path, ec)) return fmt::format("{} does not exist", detail);
  return fmt::format("{} was moved or removed", detail);
}

// The lock is released on return and the paths are handed back by value, so callers can go on to
// take the timeline lock.
Result<std::vector<std::string>> read_roots(Store& store) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  return list_root_paths((*index)->db);
}

std::optional<std::string> home_variable() {
  const char* home = std::getenv("HOME");
  return home ? std::optional<std::string>(home) : std::nullopt;
}

}  // namespace

std::string short_path(const std::string& path, const std::optional<std::string>& home) {
  if (!home || home->empty() || !is_valid_utf8(*home)) return path;
  std::string_view folder = *home;
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  // This test must come before "/" is emptied below, or the path "/" with home "/" would not
  // become "~".
  if (path == folder) return "~";
  if (folder == "/") folder = "";  // every absolute path lies in it
  // With home "/home/me", the path "/home/meg" has 'g' at index 8 instead of a separator and stays
  // whole. With home "/", the folder is now empty and "/etc" becomes "~/etc".
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
    return "~" + path.substr(folder.size());
  }
  return path;
}

Result<std::vector<SourceRow>> list_source_rows(Store& store, const std::optional<std::string>& home,
                                                const std::vector<std::string>& vanished) {
  auto roots = read_roots(store);
  if (!roots) return std::unexpected(roots.error());
  // parent_of relies on this order for its ties. The sort is stable, so paths with equal
  // components, such as "/a/b" and "/a//b", keep the database's order.
  std::stable_sort(roots->begin(), roots->end(), path_order_less);
  auto db = store.timeline.lock();  // held for every row: one consistent read of the timeline
  if (!db) return std::unexpected(db.error());
  std::vector<SourceRow> rows;
  for (const auto& path : *roots) {
    // The path is copied, not moved, because parent_of compares later rows against the whole list.
    SourceRow row{path, project_name(path), short_path(path, home), "", parent_of(path, *roots)};
    // A vanished root skips both count queries.
    if (auto missing = missing_status(path, row.detail, vanished)) {
      row.status = std::move(*missing);
    } else {
      row.status = status_text(count_kind(**db, row.title, "commit"), count_kind(**db, row.title, "note"));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Json source_rows_json(const std::vector<SourceRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json o = Json::object();
    o["id"] = row.id;
    o["title"] = row.title;
    o["detail"] = row.detail;
    o["status"] = row.status;
    // The key is written even without a parent, as null.
    o["parent"] = row.parent ? Json(*row.parent) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<SourceProject>> list_source_projects(Store& store) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  std::vector<SourceProject> projects;
  for (auto& path : list_root_paths((*index)->db)) {
    // The name is taken before the path is moved from on the next line.
    std::string name = project_name(path);
    projects.push_back(SourceProject{std::move(path), std::move(name)});
  }
  return projects;
}

Json source_projects_json(const std::vector<SourceProject>& projects) {
  Json out = Json::array();
  for (const auto& project : projects) {
    Json o = Json::object();
    o["path"] = project.path;
    o["name"] = project.name;
    out.push_back(std::move(o));
  }
  return out;
}

Result<StoreStats> store_stats(Store& store) {
  auto roots = read_roots(store);
  if (!roots) return std::unexpected(roots.error());
  StoreStats stats;
  // Taken from the list's length, so a database error while reading the roots shows as 0 sources.
  stats.sources = static_cast<std::int64_t>(roots->size());
  auto db = store.timeline.lock();
  if (!db) return std::unexpected(db.error());
  stats.events = count_of(**db, "SELECT count(*) FROM events");
  stats.promises = count_of(**db, "SELECT count(*) FROM promises WHERE status = 'open'");
  return stats;
}

Json store_stats_json(const StoreStats& stats) {
  Json o = Json::object();
  o["events"] = stats.events;
  o["promises"] = stats.promises;
  o["sources"] = stats.sources;
  return o;
}

Result<Json> list_sources(const StoreAccess& store_access) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  // Unlike the counts, a failing statement here is answered as an error. The timeline lock is held
  // until the last row is read.
  return timeline_source_rows(**db);
}

Status register_source_list_commands(CommandTable& table, const ImportQueue& queue) {
  // Only a reference here, but each lambda below captures its own copy, so the commands do not
  // depend on this `queue` reference after registration.
  const StoreAccess& store_access = queue.store_access();
  const std::vector<ArgSpec> path_arg{{"path", ArgType::kText, {}}};
  return table.add_all({
      {.name = "sources_list",
       .runs = Runs::kTask,
       .body =
           [store_access](const CommandArgs&) {
             // HOME and the vanished roots are read inside the body, so each request sees their
             // current values.
             return on_store(store_access, [](Store& s) {
               return shaped(list_source_rows(s, home_variable(), vanished_roots()), source_rows_json);
             });
           },
       .answer = "SourceItem[]"},
      {.name = "source_projects",
       .runs = Runs::kTask,
       .body =
           [store_access](const CommandArgs&) {
             return on_store(store_access,
                             [](Store& s) { return shaped(list_source_projects(s), source_projects_json); });
           },
       .answer = "SourceProject[]"},
      {.name = "stats",
       .runs = Runs::kTask,
       .body =
           [store_access](const CommandArgs&) {
             return on_store(store_access, [](Store& s) { return shaped(store_stats(s), store_stats_json); });
           },
       .answer = "StoreStats"},
      {.name = "remove_source",
       .runs = Runs::kTask,
       .args = path_arg,
       .body = [queue](const CommandArgs& args) { return answered_true(remove_source(queue, args.text("path"))); },
       .answer = "boolean"},
      {.name = "index_cancel",
       .runs = Runs::kTask,
       .args = path_arg,
       .body =
           [queue](const CommandArgs& args) { return answered_true(cancel_source_import(queue, args.text("path"))); }},
      {.name = "list_sources", .body = [store_access](const CommandArgs&) { return list_sources(store_access); }},
      {.name = "rename_source",
       .runs = Runs::kTask,
       .args = {{"path", ArgType::kText, {}}, {"name", ArgType::kText, {}}},
       .body =
           [queue](const CommandArgs& args) {
             return shaped(rename_source(queue, args.text("path"), args.text("name")),
                           [](const std::string& name) { return Json(name); });
           },
       .answer = "text"},
  });
}

}  // namespace korvel
