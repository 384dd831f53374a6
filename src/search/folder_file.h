// The one gate every reading command passes to read a file of the user's
// added folders: read_file, the grep file scan, git grep's hits and the text
// of a search hit all resolve the path, check that it lies in an added
// folder, and read only the file so checked. A link that leads out of every
// added folder is never followed to its target. Only read_file also refuses
// a file hidden below its folder; grep and a search hit read what the folder
// holds, as grep would.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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

// Whether a file hidden below its folder (a component that begins with
// ".") is refused: read_file refuses it; grep and a search hit's text read it.
enum class HiddenFiles { kRefused, kRead };

// Succeeds when one of `roots` (paths as stored) contains the resolved path
// component by component and, with kRefused, the first that does has no
// component below it that begins with "." (components of the root's own path
// are not looked at). Fails with kOutsideFolders when no root contains it,
// else kHiddenFile.
[[nodiscard]] Status check_in_folders(const std::filesystem::path& resolved, const std::vector<std::string>& roots,
                                      HiddenFiles hidden);

// The first of `roots` that contains the resolved path component by
// component, and the path below it; none when no root does.
struct FolderPlace {
  std::string root;            // as stored
  std::filesystem::path rest;  // relative, below the root
};
std::optional<FolderPlace> containing_folder(const std::filesystem::path& resolved,
                                             const std::vector<std::string>& roots);

// Opens a resolved path that check_in_folders accepted, as open_for_reading
// does. The file actually opened is checked again, so a path swapped for a
// link since the check fails with kOutsideFolders or kHiddenFile rather than
// being opened for reading.
[[nodiscard]] Result<std::unique_ptr<FileHandle>> open_checked_file(const std::filesystem::path& resolved,
                                                                    const std::vector<std::string>& roots,
                                                                    HiddenFiles hidden);

// open_checked_file, then read_open_file's rules and errors.
[[nodiscard]] Result<FileBytes> read_checked_file(const std::filesystem::path& resolved,
                                                  const std::vector<std::string>& roots, HiddenFiles hidden,
                                                  std::optional<std::size_t> cap = std::nullopt);

// True for the two refusals of check_in_folders.
bool is_folder_refusal(const Error& error);

// resolve_path, check_in_folders and open_checked_file in that order: a file
// of the added folders open for reading, or the first failure. A path with
// no link, "." or ".." in it is opened at once with every link refused
// (checked as it is written, and the opened file checked again), which spares
// resolving it component by component.
[[nodiscard]] Result<std::unique_ptr<FileHandle>> open_folder_file(std::string_view path,
                                                                   const std::vector<std::string>& roots,
                                                                   HiddenFiles hidden);

// resolve_path, check_in_folders and read_checked_file: the bytes of a file of the added
// folders, or the first failure.
[[nodiscard]] Result<FileBytes> read_folder_file(std::string_view path, const std::vector<std::string>& roots,
                                                 HiddenFiles hidden, std::optional<std::size_t> cap = std::nullopt);

}  // namespace korvel
