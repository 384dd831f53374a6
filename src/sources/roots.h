// Source roots: the folders the user added, their display names and the
// files of each that are indexed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace korvel {

// The `path` of every row of `roots`, in the database's order.
// Never fails: any database error gives the empty list.
// Requires: the index lock (the caller passes the index connection).
std::vector<std::string> list_root_paths(Db& index);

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

// The indexable files of `root`: git's tracked plus non-ignored untracked
// files when `root` holds a ".git" entry and git succeeds, else `walk_dir`.
// Documents (md, markdown, txt, pdf, csv; extension compared exactly) first,
// order otherwise kept. Never fails.
std::vector<std::filesystem::path> git_ls_files(const std::filesystem::path& root);

// The indexable files under `folder`, judged against `root`, depth first in
// listing order. Never follows symbolic links, skips hidden and build/dependency
// folders, and appends every nested folder that holds a ".git" entry to
// `repos` instead of descending into it. Never fails.
std::vector<std::filesystem::path> walk_dir(const std::filesystem::path& root,
                                            const std::filesystem::path& folder,
                                            std::vector<std::filesystem::path>& repos);

// True when `path` lies under `root`, no component below the root is hidden or
// a skipped name, its extension (lower-cased) is indexed, and it is a regular
// file (not a link) within the size limit (256 KiB; 30 MiB for pdf).
bool is_indexable(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace korvel
