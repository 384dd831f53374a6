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

Status remove_source(const ImportQueue& queue, const std::string& path) {
  const StoreAccess& store_access = queue.store_access();
  if (!names_a_folder(path)) return fail(kNotASource);
  if (auto st = queue.drop_failed_jobs_under(path); !st) return st;
  queue.emit_progress();
  auto listed = stored_root_paths(store_access);
  if (!listed) return std::unexpected(listed.error());
  // A removal cut short is no longer listed as a root: removing again finishes it.
  auto pending = pending_removal_paths(store_access);
  if (!pending) return std::unexpected(pending.error());
  std::vector<std::string> roots;
  for (const auto* list : {&*listed, &*pending}) {
    for (const auto& root : *list) {
      if (is_at_or_below(root, path) && std::find(roots.begin(), roots.end(), root) == roots.end()) {
        roots.push_back(root);
      }
    }
  }
  if (auto st = record_removals(store_access, roots); !st) return st;
  for (const auto& root : roots) {
    if (auto st = remove_source_data(store_access, root); !st) return st;
  }
  return refresh_dictionary(store_access);
}

Status cancel_source_import(const ImportQueue& queue, const std::string& path) {
  if (!names_a_folder(path)) return {};  // nothing is cancelled: see the header
  const auto removed = queue.cancel_index_jobs(path);
  queue.emit_progress();
  for (const auto& folder : removed) {
    if (queue.root_is_indexed(folder)) continue;  // an earlier import finished: the folder stays a source
    if (auto st = remove_source_data(queue.store_access(), folder); !st) return st;
  }
  return {};
}

}  // namespace korvel
