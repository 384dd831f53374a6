// Which folders are git repositories, judged by their ".git" entry alone.
//
// Both functions only probe the file system (symbolic links followed), use no
// shared state and never fail: an entry whose status cannot be read counts as
// missing. They may run without any lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvel {

// The source kind under which a root's files are recorded: "repo" when the
// status of the entry ".git" inside `root` can be read (a folder, a file or
// any other kind of entry), otherwise "local".
std::string_view is_git_repo(const std::filesystem::path& root);

// The first folder, starting with `path` itself and then each ancestor in
// turn (nearest first, for as long as a component is left), that holds a
// ".git" entry whose status can be read; none when no folder on the way has
// one. Callers pass absolute paths, so the walk ends at the file system root.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& path);

}  // namespace korvel
