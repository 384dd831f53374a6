#include "sources/source_removal.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "sources/import_queue.h"
#include "sources/removal.h"
#include "sources/roots.h"

namespace korvel {
namespace {

// Only an absolute folder names a place; "" or a relative text would match
// by accident or everywhere.
bool names_a_folder(const std::string& path) { return std::filesystem::path(path).is_absolute(); }

std::vector<std::string> job_paths(const ImportQueue& queue) {
  std::vector<std::string> paths;
  for (const auto& job : queue.jobs_snapshot()) paths.push_back(job.path);
  return paths;
}

// The folder a removal or a cancel acts on: the real folder, as add_project
// stored it (a link to a source reaches the source). The text as given wins
// while it is, or holds, one of `known` (the roots and jobs): a source whose
// folder has since been replaced by a link stays reachable under its own
// name, and never takes the link's target with it.
std::string acted_on(const std::string& path, const std::vector<std::vector<std::string>>& known) {
  for (const auto& list : known) {
    if (std::any_of(list.begin(), list.end(), [&](const std::string& k) { return is_at_or_below(k, path); })) {
      return path;
    }
  }
  return real_folder(path);
}

}  // namespace

Status remove_source(const ImportQueue& queue, const std::string& given) {
  const StoreAccess& store_access = queue.store_access();
  if (!names_a_folder(given)) return fail(kNotASource);
  auto listed = stored_root_paths(store_access);
  // A removal cut short is no longer listed as a root: removing again finishes it.
  auto pending = pending_removal_paths(store_access);
  // Failed jobs go even when the store cannot be read (their import may
  // have failed for that very reason); the error is answered after.
  std::vector<std::vector<std::string>> known{job_paths(queue)};
  if (listed && pending) known.insert(known.end(), {*listed, *pending});
  const std::string path = acted_on(given, known);
  if (auto st = queue.drop_failed_jobs_under(path); !st) return st;
  queue.emit_progress();
  if (!listed) return std::unexpected(listed.error());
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

Status cancel_source_import(const ImportQueue& queue, const std::string& given) {
  if (!names_a_folder(given)) return {};  // nothing is cancelled: see the header
  const std::string path = acted_on(given, {job_paths(queue)});
  const auto removed = queue.cancel_index_jobs(path);
  queue.emit_progress();
  for (const auto& folder : removed) {
    if (queue.root_is_indexed(folder)) continue;  // an earlier import finished: the folder stays a source
    if (auto st = remove_source_data(queue.store_access(), folder); !st) return st;
  }
  return {};
}

}  // namespace korvel
