#include "sources/removal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/launch_log.h"
#include "base/savepoint.h"
#include "base/text.h"
#include "local/store.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vocabulary.h"
#include "sources/watcher.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDeleteRootRows[] = {
    "DELETE FROM chunks_fts WHERE rowid IN (SELECT c.rowid FROM chunks c JOIN files f ON f.id = c.file WHERE f.root = "
    "?1)",
    "DELETE FROM chunks WHERE file IN (SELECT id FROM files WHERE root = ?1)",
    "DELETE FROM files WHERE root = ?1",
    "DELETE FROM roots WHERE path = ?1",
};

std::atomic<std::uint64_t> removals{0};  // see root_removals

// A removal is recorded in the same transaction as its first delete and
// cleared after its last one, so that a process killed in between leaves a
// record that start-up (complete_pending_removals) finishes.
constexpr const char* kRecordRemoval = "INSERT OR IGNORE INTO pending_removals (path) VALUES (?1)";
constexpr const char* kClearRemoval = "DELETE FROM pending_removals WHERE path = ?1";

// Exact, case-sensitive prefix test: LIKE would treat '%' and '_' in a
// folder name as wildcards and fold ASCII case.
constexpr const char* kVaultTasksOf = "SELECT id FROM promises WHERE substr(id, 1, length(?1)) = ?1";

// The folder as passed and, when it resolves to another text that is not
// itself one of `roots`, its canonical form. A stale root whose folder now
// resolves to another source must never take that source's rows with it.
std::vector<std::string> path_forms(const std::string& path, const std::vector<std::string>& roots) {
  std::vector<std::string> forms{path};
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) {
    std::string text = lossy_utf8(canonical.native());
    if (text != path && std::find(roots.begin(), roots.end(), text) == roots.end()) forms.push_back(std::move(text));
  }
  return forms;
}

bool project_still_used(const std::vector<std::string>& roots, const std::string& project) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return project_name(root) == project; });
}

// True when one of `roots` holds the note of the vault-task id
// "vault:<note>#<line>".
bool note_held(std::string_view id, const std::vector<std::string>& roots) {
  std::string_view note = id.substr(std::string_view("vault:").size());
  if (auto hash = note.rfind('#'); hash != std::string_view::npos) note = note.substr(0, hash);
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return note.size() > root.size() && note.starts_with(root) && note[root.size()] == '/';
  });
}

// The vault-task promises of the folder `form` whose notes no remaining root
// holds: a folder added inside a vault, or one holding another source, leaves
// the tasks that source still reads.
Status delete_vault_tasks(Db& timeline, const std::string& form, const std::vector<std::string>& remaining) {
  std::vector<std::string> ids;
  {
    auto stmt = timeline.prepare(kVaultTasksOf);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, "vault:" + form + "/");
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string id = stmt->text(0);
      if (!note_held(id, remaining)) ids.push_back(std::move(id));
    }
  }
  for (const auto& id : ids) {
    if (auto st = timeline.execute("DELETE FROM promises WHERE id = ?1", id); !st) return st;
  }
  return {};
}

// The timeline side of a removal: the project's rows (unless another root
// shares the project) and the vault-task promises of every form of the path
// whose notes no remaining root holds.
Status delete_timeline_rows(Db& timeline, const std::vector<std::string>& forms, const std::string& project,
                            bool shared, const std::vector<std::string>& remaining) {
  Transaction tx(timeline);
  if (auto st = tx.begin(true); !st) return st;
  if (!shared) {
    if (auto st = timeline.execute("DELETE FROM events WHERE project = ?1 AND source_kind != 'call'", project); !st) {
      return st;
    }
    if (auto st = timeline.execute("DELETE FROM entities WHERE project = ?1", project); !st) return st;
  }
  for (const auto& form : forms) {
    if (auto st = delete_vault_tasks(timeline, form, remaining); !st) return st;
  }
  return tx.commit();
}

// The rows of the root under every form, as one savepoint: a process killed
// half-way must not leave chunks without their full-text rows, which no
// later import notices (the files' hashes are unchanged).
Result<std::vector<std::string>> delete_root_rows(Db& db, const std::string& path) {
  auto forms = path_forms(path, list_root_paths(db));
  Savepoint group(db, "root_rows");
  if (auto st = group.begin(); !st) return std::unexpected(st.error());
  for (const auto& key : forms) {
    for (const char* sql : kDeleteRootRows) {
      if (auto st = db.execute(sql, key); !st) return std::unexpected(st.error());
    }
  }
  if (auto st = group.release(); !st) return std::unexpected(st.error());
  return forms;
}

// After the rows went: the in-memory state that follows them.
Status forget_root(IndexData& index, const std::vector<std::string>& forms) {
  {
    auto infos = vault_infos().lock_anyway();  // a cache: a poisoned one is still a map
    for (const auto& key : forms) infos->erase(key);
  }
  return load_vectors(index);
}

// The index side of a removal: the record of the removal and the root's rows
// in one transaction, then what follows them in memory.
Status delete_recorded_root_index(IndexData& index, const std::string& path) {
  std::vector<std::string> forms;
  {
    Transaction tx(index.db);
    if (auto st = tx.begin(true); !st) return st;
    if (auto st = index.db.execute(kRecordRemoval, path); !st) return st;
    auto deleted = delete_root_rows(index.db, path);
    if (!deleted) return std::unexpected(deleted.error());
    if (auto st = tx.commit(); !st) return st;
    forms = std::move(*deleted);
  }
  return forget_root(index, forms);
}

Status clear_removal_record(Store& s, const std::string& path) {
  auto index = s.index.lock();
  if (!index) return std::unexpected(index.error());
  return drop_removal_record((*index)->db, path);
}

}  // namespace

Status delete_root_index(IndexData& index, const std::string& path) {
  auto forms = delete_root_rows(index.db, path);
  if (!forms) return std::unexpected(forms.error());
  return forget_root(index, *forms);
}

Result<std::vector<std::string>> pending_removal_paths(const StoreAccess& store_access) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto index = (*s)->index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.prepare("SELECT path FROM pending_removals ORDER BY path");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> paths;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return paths;
    paths.push_back(stmt->text(0));
  }
}

Status drop_removal_record(Db& index, const std::string& path) { return index.execute(kClearRemoval, path); }

Status record_removals(const StoreAccess& store_access, const std::vector<std::string>& roots) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto index = (*s)->index.lock();
  if (!index) return std::unexpected(index.error());
  Db& db = (*index)->db;
  Transaction tx(db);
  if (auto st = tx.begin(true); !st) return st;
  for (const auto& root : roots) {
    if (auto st = db.execute(kRecordRemoval, root); !st) return st;
  }
  return tx.commit();
}

Status remove_source_data(const StoreAccess& store_access, const std::string& path) {
  const std::string project = project_name(path);
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto roots = stored_root_paths(store_access);
  if (!roots) return std::unexpected(roots.error());
  const auto forms = path_forms(path, *roots);
  // The watcher registry is keyed by canonical path; stop either form.
  for (const auto& form : forms) stop_watcher(form);
  std::vector<std::string> remaining;
  {
    auto index = (*s)->index.lock();
    if (!index) return std::unexpected(index.error());
    if (auto st = delete_recorded_root_index(**index, path); !st) return st;
    remaining = list_root_paths((*index)->db);
  }
  count_root_removal();
  const bool shared = project_still_used(remaining, project);
  {
    auto timeline = (*s)->timeline.lock();
    if (!timeline) return std::unexpected(timeline.error());
    if (auto st = delete_timeline_rows(**timeline, forms, project, shared, remaining); !st) return st;
    if (auto st = write_names_file(path, std::nullopt); !st) return st;
  }
  if (auto st = clear_removal_record(**s, path); !st) return st;
  launch_log(fmt::format("sources: removed {}", project));
  return {};
}

std::uint64_t root_removals() { return removals.load(); }

void count_root_removal() { ++removals; }

Result<std::vector<std::string>> stored_root_paths(const StoreAccess& store_access) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto index = (*s)->index.lock();
  if (!index) return std::unexpected(index.error());
  return list_root_paths((*index)->db);
}

Status refresh_dictionary(const StoreAccess& store_access) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto roots = stored_root_paths(store_access);
  if (!roots) return std::unexpected(roots.error());
  Dictionary fresh = build_dictionary(gather_root_terms(*roots));  // git runs here: no lock held
  auto dictionary = (*s)->dictionary.lock();
  if (!dictionary) return std::unexpected(dictionary.error());
  **dictionary = std::move(fresh);
  return {};
}

}  // namespace korvel
