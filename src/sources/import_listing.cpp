// What a folder import knows of its folder before any file is read, and the
// progress reports every stage sends.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "history/repo.h"
#include "local/store.h"
#include "sources/import_stages.h"
#include "sources/removal.h"
#include "sources/roots.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// True unless `path` is known to be missing: an entry whose status cannot be
// read for another reason may be there.
bool may_exist(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether git, started in `root` (canonical), may find a repository. Git
// takes the one its environment names, else looks in the folder and then in
// each folder above it for a ".git" entry, or for a folder that is itself a
// bare repository (which holds "HEAD"). Any of these makes the answer true;
// settings that only narrow the search (ceiling folders, file system
// boundaries, ownership checks) are not read, which can only answer true
// where git would find nothing.
bool git_may_find_repository(const fs::path& root) {
  for (const char* variable : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"}) {
    if (std::getenv(variable) != nullptr) return true;
  }
  for (fs::path folder = root;; folder = folder.parent_path()) {
    if (may_exist(folder / ".git") || may_exist(folder / "HEAD")) return true;
    if (!folder.has_relative_path()) return false;  // the file system root was the last
  }
}

// The folder's roots row (added when missing) and the model its files are
// embedded with; a record of the folder's removal is dropped.
Status ensure_root(Store& store, FolderListing& folder) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto st =
      (*index)->db.execute("INSERT OR IGNORE INTO roots (path, source_kind) VALUES (?1, ?2)", folder.root, folder.kind);
  if (!st) return st;
  if (auto dropped = drop_removal_record((*index)->db, folder.root); !dropped) return dropped;
  folder.model = (*index)->model ? (*index)->model : store.model;
  return {};
}

// The hashes stored for the root's files.
Status read_stored_hashes(Store& store, FolderListing& folder) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.prepare("SELECT path, hash FROM files WHERE root = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, folder.root);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    folder.stored.emplace(stmt->text(0), stmt->text(1));
  }
}

}  // namespace

bool ImportReports::files(std::uint64_t done, std::uint64_t total) const {
  return progress_(ImportJob{path_, project_, std::nullopt, ImportStage::kFiles, done, total, done, 0, 0});
}

bool ImportReports::stage(ImportStage stage, const SourceStats& found) const {
  return progress_(ImportJob{path_, project_, std::nullopt, stage, found.files, found.files, found.files, found.commits,
                             found.notes});
}

Status stopped() { return std::unexpected(Error{"stopped"}); }

Result<FolderListing> list_folder(Store& store, const std::string& path, BlockingPool* pool) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(errno_error(path, ec.value()));
  FolderListing folder;
  folder.root = path_text(canonical);
  folder.kind = std::string(is_git_repo(folder.root));
  folder.may_be_repository = git_may_find_repository(canonical);
  folder.listed = git_ls_files(folder.root, pool);
  // A name that is not UTF-8 cannot be stored or shown: such files are left
  // out, and counted in the log line.
  folder.unnamed = std::erase_if(folder.listed, [](const fs::path& p) { return !is_valid_utf8(p.native()); });
  for (const auto& file : folder.listed) folder.paths.push_back(path_text(file));
  folder.vault = read_vault(folder.root, folder.listed, pool);
  if (auto st = ensure_root(store, folder); !st) return std::unexpected(st.error());
  if (auto st = read_stored_hashes(store, folder); !st) return std::unexpected(st.error());
  return folder;
}

}  // namespace korvel
