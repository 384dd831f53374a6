/*
 * Lists the stored root paths under the index lock and, when a project is given, narrows them with
 * a separate filter that keeps their order.
 */
#include "search/project_roots.h"

#include "history/project_name.h"
#include "local/store.h"
#include "sources/roots.h"

namespace korvel {

std::vector<std::string> roots_of_project(const std::vector<std::string>& roots, std::string_view project) {
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    // The path comparison comes first, so a root that matches by path costs no name lookup; a root
    // matching both ways is still kept once.
    if (root == project || project_name(root) == project) kept.push_back(root);
  }
  return kept;
}

Result<std::vector<std::string>> project_roots(const StoreAccess& store_access,
                                               const std::optional<std::string>& project) {
  auto opened = store_access.get();
  if (!opened) return std::unexpected(opened.error());
  std::vector<std::string> roots;
  {
    auto index = (*opened)->index.lock();
    if (!index) return std::unexpected(index.error());
    roots = list_root_paths((*index)->db);
  }
  if (!project) return roots;
  return roots_of_project(roots, *project);
}

}  // namespace korvel
