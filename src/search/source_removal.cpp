#include "search/source_removal.h"

#include <filesystem>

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
  auto roots = stored_root_paths();
  if (!roots) return std::unexpected(roots.error());
  for (const auto& root : *roots) {
    if (!is_at_or_below(root, path)) continue;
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
