#include "sources/source_removal.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "sources/import_queue.h"
#include "sources/removal.h"

namespace korvel {
namespace {

// Only an absolute folder names a place; "" or a relative text would match
// by accident or everywhere.
bool names_a_folder(const std::string& path) { return std::filesystem::path(path).is_absolute(); }

}  // namespace

Status remove_source(const std::string& path) {
  if (!names_a_folder(path)) return fail(kNotASource);
  if (auto st = drop_failed_jobs_under(path); !st) return st;
  emit_import_progress();
  auto listed = stored_root_paths();
  if (!listed) return std::unexpected(listed.error());
  // A removal cut short is no longer listed as a root: removing again finishes it.
  auto pending = pending_removal_paths();
  if (!pending) return std::unexpected(pending.error());
  std::vector<std::string> roots;
  for (const auto* list : {&*listed, &*pending}) {
    for (const auto& root : *list) {
      if (is_at_or_below(root, path) && std::find(roots.begin(), roots.end(), root) == roots.end()) {
        roots.push_back(root);
      }
    }
  }
  if (auto st = record_removals(roots); !st) return st;
  for (const auto& root : roots) {
    if (auto st = remove_source_data(root); !st) return st;
  }
  return refresh_dictionary();
}

Status cancel_source_import(const std::string& path) {
  if (!names_a_folder(path)) return {};  // nothing is cancelled: see the header
  const auto removed = cancel_index_jobs(path);
  emit_import_progress();
  for (const auto& folder : removed) {
    if (root_is_indexed(folder)) continue;  // an earlier import finished: the folder stays a source
    if (auto st = remove_source_data(folder); !st) return st;
  }
  return {};
}

}  // namespace korvel
