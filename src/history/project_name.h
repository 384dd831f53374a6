// Project names: the display name of a source folder (names.json, else the
// folder's own name) and the project a working folder belongs to. Used by
// every coding-agent reader and by the sources, so it sits below both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace korvel {

// The display name of a folder: the name recorded in names.json for the path
// (or for its canonical path), else the folder's own last component (empty
// for "/", a path ending in "..", or the empty path). Never fails; takes the
// names cache lock.
std::string project_name(const std::filesystem::path& folder);

// Records `name` as the display name of `folder` (keyed by the path text as
// given), or removes it when `name` is none or equals the folder's own name.
// Writes names.json atomically (temporary file, fsync, rename); nothing is
// written when there was nothing to remove. Read-modify-write runs under a
// process-wide lock so concurrent renames are not lost. Fails only when the
// file cannot be written (the error of the write); the cache is then unchanged.
[[nodiscard]] Status write_names_file(const std::filesystem::path& folder, std::optional<std::string> name);

// Removes names.json and forgets the cached names, so every folder shows its
// own name again (what deleting everything asks). A missing file is fine.
// Fails with the error of the removal; the cache is then unchanged.
[[nodiscard]] Status remove_names_file();

// The project of a working folder: the display name (`project_name`) of the
// nearest folder holding a ".git" entry, the folder itself first
// (`find_repo_root`), else of the folder itself. Used by all three readers.
std::string project_of_folder(const std::filesystem::path& folder);

}  // namespace korvel
