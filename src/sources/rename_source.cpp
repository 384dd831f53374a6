#include "sources/rename_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/data_dir.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "local/store.h"
#include "sources/import_queue.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/source_removal.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Each runs with ?1 the old and ?2 the new text; the first with the git id
// prefixes "git:<name>:" (the colon keeps "app2" out of a rename of "app").
// An existing git event under the new id is replaced by the moved one.
constexpr const char* kMoveGitIds =
    "UPDATE OR REPLACE events SET id = ?2 || substr(id, length(?1) + 1) WHERE substr(id, 1, length(?1)) = ?1";
constexpr const char* kRenameRows[] = {
    "UPDATE events SET project = ?2 WHERE project = ?1",
    "UPDATE entities SET project = ?2 WHERE project = ?1",
    "UPDATE sessions SET title = 'Call \xC2\xB7 ' || ?2 WHERE project = ?1 AND title = 'Call \xC2\xB7 ' || ?1",
    "UPDATE sessions SET project = ?2 WHERE project = ?1",
};

bool being_read(const ImportQueue& queue, const std::string& path) {
  const auto jobs = queue.jobs_snapshot();
  return std::any_of(jobs.begin(), jobs.end(), [&](const ImportJob& job) { return job.path == path; });
}

Status run_cached(Db& db, const char* sql, const std::string& from, const std::string& to) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(from, to);
  return (*stmt)->run();
}

// The timeline rows and names.json, together: names.json is written inside
// the transaction, so a failure of either leaves both unchanged.
// Requires: the timeline lock (the caller passes its connection).
Status rename_timeline(Db& db, const std::string& path, const std::string& from, const std::string& to) {
  Transaction transaction(db);
  if (auto st = transaction.begin(); !st) return st;
  if (auto st = run_cached(db, kMoveGitIds, fmt::format("git:{}:", from), fmt::format("git:{}:", to)); !st) return st;
  for (const char* sql : kRenameRows) {
    if (auto st = run_cached(db, sql, from, to); !st) return st;
  }
  if (auto st = write_names_file(path, to); !st) return st;
  if (auto st = transaction.commit(); !st) {
    if (auto undone = write_names_file(path, from); !undone) {
      launch_log(fmt::format("sources: {} keeps the name {} in names.json: {}", path, to, undone.error().message));
    }
    return st;
  }
  return {};
}

// The conversation index's rows, on a connection of its own; a missing file
// is left missing.
Status rename_talk_rows(const std::string& from, const std::string& to) {
  const fs::path file = data_dir() / "talk.sqlite";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};  // no conversation index yet: nothing to rename
  auto talk = Db::open(file.string(), OpenMode::kReadWrite);
  if (!talk) return std::unexpected(talk.error());
  return talk->execute("UPDATE rows SET project = ?2 WHERE project = ?1", from, to);
}

// Every store at once, under the timeline lock.
Status rename_everywhere(Store& store, const std::string& path, const std::string& from, const std::string& to) {
  auto db = store.timeline.lock();  // held until the talk rows and the log line are done
  if (!db) return std::unexpected(db.error());
  if (auto st = rename_timeline(**db, path, from, to); !st) return st;
  if (auto st = rename_talk_rows(from, to); !st) return st;
  launch_log(fmt::format("sources: {} is now called {}", from, to));
  return {};
}

Result<std::string> renamed(const StoreAccess& store_access, const std::string& name) {
  if (auto st = refresh_dictionary(store_access); !st) return std::unexpected(st.error());
  return name;
}

}  // namespace

Result<std::string> rename_source(const ImportQueue& queue, const std::string& path, const std::string& name) {
  const StoreAccess& store_access = queue.store_access();
  if (being_read(queue, path)) return fail("Korvel is still reading this folder.");
  const std::string to(trim_white(name));
  if (to.empty()) return fail("A source needs a name.");
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto roots = stored_root_paths(store_access);
  if (!roots) return std::unexpected(roots.error());
  if (std::find(roots->begin(), roots->end(), path) == roots->end()) return fail(kNotASource);
  const std::string from = project_name(path);
  if (to == from) return renamed(store_access, to);
  bool shared = false;
  for (const auto& root : *roots) {
    if (root == path) continue;
    const std::string other = project_name(root);
    if (other == to) return fail(fmt::format("Another source is already called {}.", to));
    shared = shared || other == from;
  }
  if (shared) {
    // The rows stay with the other source of that name; this folder's new
    // name lives in names.json alone.
    if (auto st = write_names_file(path, to); !st) return std::unexpected(st.error());
    return renamed(store_access, to);
  }
  if (auto st = rename_everywhere(**s, path, from, to); !st) return std::unexpected(st.error());
  return renamed(store_access, to);
}

}  // namespace korvel
