// Source roots: the folders the user added and the files of each that are
// indexed (their display names: history/project_name.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "history/project_name.h"

namespace korvel {

class BlockingPool;

// The folder a source command names, as the system knows it (links
// followed): every row an import writes (roots, git events, entities) names
// the real folder, which is what removal and cancelling go by, so adding,
// removing and cancelling all resolve the path this way. A path that does
// not resolve to a folder (gone, a file, a broken link) stays as given, so a
// refusal names what the user picked and a vanished folder can still be
// removed under its stored name.
std::string real_folder(const std::string& path);

// The `path` of every row of `roots`, in the database's order.
// Never fails: any database error gives the empty list.
// Requires: the index lock (the caller passes the index connection).
std::vector<std::string> list_root_paths(Db& index);

// The indexable files of `root`: git's tracked plus non-ignored untracked
// files when `root` holds a ".git" entry and git succeeds, else `walk_dir`.
// Documents (md, markdown, txt, pdf, csv; extension compared exactly) first,
// order otherwise kept. Never fails.
std::vector<std::filesystem::path> git_ls_files(const std::filesystem::path& root);
// The same list, the folders of a walk listed on `pool`'s threads (none: on
// the calling thread).
std::vector<std::filesystem::path> git_ls_files(const std::filesystem::path& root, BlockingPool* pool);

// The indexable files among the paths of `listing` (relative to `root`,
// NUL-separated, as `git ls-files -z` writes them), in that order. Empty
// pieces are skipped; a name's own bytes name the file, UTF-8 or not.
std::vector<std::filesystem::path> indexable_listed_files(const std::filesystem::path& root, std::string_view listing);

// The indexable files under `folder`, judged against `root`, depth first in
// listing order. Never follows symbolic links, skips hidden and build/dependency
// folders, and appends every nested folder that holds a ".git" entry to
// `repos` instead of descending into it. Never fails.
std::vector<std::filesystem::path> walk_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                                            std::vector<std::filesystem::path>& repos);
// The same, the folders listed on `pool`'s threads (none: on the calling
// thread); the calling thread waits for them all.
std::vector<std::filesystem::path> walk_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                                            std::vector<std::filesystem::path>& repos, BlockingPool* pool);

// True when `path` lies under `root`, no component below the root is hidden or
// a skipped name, its extension (lower-cased) is indexed, and it is a regular
// file (not a link) within the size limit (256 KiB; 30 MiB for pdf).
bool is_indexable(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace korvel
