#include "history/repo.h"

#include <sys/stat.h>

namespace korvel {
namespace {

// stat() follows symbolic links; any failure (missing, no permission, a
// dangling link) means the entry does not count.
bool has_git_entry(const std::filesystem::path& folder) {
  struct stat st;
  return ::stat((folder / ".git").c_str(), &st) == 0;
}

}  // namespace

std::string_view is_git_repo(const std::filesystem::path& root) { return has_git_entry(root) ? "repo" : "local"; }

std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& path) {
  std::filesystem::path folder = path;
  // "a/b/" names the same folder as "a/b": drop the empty last component so
  // the walk does not test one folder twice.
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  while (!folder.empty()) {
    if (has_git_entry(folder)) return folder;
    std::filesystem::path parent = folder.parent_path();
    if (parent == folder) break;  // the file system root has no parent
    folder = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace korvel
