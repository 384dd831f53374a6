#include "sources/removal.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/launch_log.h"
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
    "DELETE FROM chunks_fts WHERE rowid IN (SELECT c.rowid FROM chunks c JOIN files f ON f.id = c.file WHERE f.root = ?1)",
    "DELETE FROM chunks WHERE file IN (SELECT id FROM files WHERE root = ?1)",
    "DELETE FROM files WHERE root = ?1",
    "DELETE FROM roots WHERE path = ?1",
};

// Exact, case-sensitive prefix test: LIKE would treat '%' and '_' in a
// folder name as wildcards and fold ASCII case.
constexpr const char* kDeleteVaultTasks = "DELETE FROM promises WHERE substr(id, 1, length(?1)) = ?1";

// The folder as passed and, when it resolves to another text, its canonical form.
std::vector<std::string> path_forms(const std::string& path) {
  std::vector<std::string> forms{path};
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) {
    std::string text = lossy_utf8(canonical.native());
    if (text != path) forms.push_back(std::move(text));
  }
  return forms;
}

bool project_still_used(const std::vector<std::string>& roots, const std::string& project) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return project_name(root) == project; });
}

// The timeline side of a removal: the project's rows (unless another root
// shares the project) and the vault-task promises of every form of the path.
Status delete_timeline_rows(Db& timeline, const std::vector<std::string>& forms, const std::string& project,
                            bool shared) {
  if (!shared) {
    if (auto st = timeline.execute("DELETE FROM events WHERE project = ?1 AND source_kind != 'call'", project); !st) {
      return st;
    }
    if (auto st = timeline.execute("DELETE FROM entities WHERE project = ?1", project); !st) return st;
  }
  for (const auto& form : forms) {
    if (auto st = timeline.execute(kDeleteVaultTasks, "vault:" + form + "/"); !st) return st;
  }
  return {};
}

}  // namespace

Status delete_root_index(IndexData& index, const std::string& path) {
  const auto forms = path_forms(path);
  for (const auto& key : forms) {
    for (const char* sql : kDeleteRootRows) {
      if (auto st = index.db.execute(sql, key); !st) return st;
    }
  }
  {
    auto infos = vault_infos().lock_anyway();  // a cache: a poisoned one is still a map
    for (const auto& key : forms) infos->erase(key);
  }
  return load_vectors(index);
}

Status remove_source_data(const std::string& path) {
  const std::string project = project_name(path);
  const auto forms = path_forms(path);
  // The watcher registry is keyed by canonical path; stop either form.
  for (const auto& form : forms) stop_watcher(form);
  auto s = store();
  if (!s) return std::unexpected(s.error());
  std::vector<std::string> remaining;
  {
    auto index = (*s)->index.lock();
    if (!index) return std::unexpected(index.error());
    if (auto st = delete_root_index(**index, path); !st) return st;
    remaining = list_root_paths((*index)->db);
  }
  const bool shared = project_still_used(remaining, project);
  {
    auto timeline = (*s)->timeline.lock();
    if (!timeline) return std::unexpected(timeline.error());
    if (auto st = delete_timeline_rows(**timeline, forms, project, shared); !st) return st;
    if (auto st = write_names_file(path, std::nullopt); !st) return st;
    launch_log(fmt::format("sources: removed {}", project));
  }
  return {};
}

Result<std::vector<std::string>> stored_root_paths() {
  auto s = store();
  if (!s) return std::unexpected(s.error());
  auto index = (*s)->index.lock();
  if (!index) return std::unexpected(index.error());
  return list_root_paths((*index)->db);
}

Status refresh_dictionary() {
  auto s = store();
  if (!s) return std::unexpected(s.error());
  auto roots = stored_root_paths();
  if (!roots) return std::unexpected(roots.error());
  Dictionary fresh = build_dictionary(gather_root_terms(*roots));  // git runs here: no lock held
  auto dictionary = (*s)->dictionary.lock();
  if (!dictionary) return std::unexpected(dictionary.error());
  **dictionary = std::move(fresh);
  return {};
}

}  // namespace korvel
