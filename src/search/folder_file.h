// The one gate every reading command passes to read a file of the user's
// added folders: read_file, the grep file scan, git grep's hits and the text
// of a search hit all resolve the path, check that it lies in an added
// folder and is not hidden there, and read only the file so checked. A link
// that leads out of every added folder is never followed to its target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "search/file_bytes.h"

namespace korvel {

inline constexpr const char* kOutsideFolders = "That file is not in a folder Korvel was given.";
inline constexpr const char* kHiddenFile = "Korvel does not read hidden files.";

// The absolute path with every link, "." and ".." resolved. Fails with
// "{path} does not exist" when that fails for any reason; a path holding a
// NUL byte names no file and fails so too.
[[nodiscard]] Result<std::filesystem::path> resolve_path(std::string_view path);

// Succeeds when the first of `roots` (paths as stored) that contains the
// resolved path component by component has no component below it that
// begins with "." (components of the root's own path are not looked at).
// Fails with kOutsideFolders when no root contains it, else kHiddenFile.
[[nodiscard]] Status check_in_folders(const std::filesystem::path& resolved, const std::vector<std::string>& roots);

// Reads a resolved path that check_in_folders accepted (read_regular_file's
// rules and errors). The file actually opened is checked again, so a path
// swapped for a link since the check fails with kOutsideFolders or
// kHiddenFile rather than being read.
[[nodiscard]] Result<FileBytes> read_checked_file(const std::filesystem::path& resolved,
                                                  const std::vector<std::string>& roots,
                                                  std::optional<std::size_t> cap = std::nullopt);

// True for the two refusals of check_in_folders.
bool is_folder_refusal(const Error& error);

// resolve_path, check_in_folders and read_checked_file in that order: the
// bytes of a file of the added folders, or the first failure.
[[nodiscard]] Result<FileBytes> read_folder_file(std::string_view path, const std::vector<std::string>& roots,
                                                 std::optional<std::size_t> cap = std::nullopt);

}  // namespace korvel
