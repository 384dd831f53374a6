// The stages of one folder import, in the order import_source runs them,
// each with what it reads and what it hands on. Private to the import: the
// rest of the program calls import_source (folder_import.h).
//
//   list_folder   path as queued            -> FolderListing (root, files, vault, stored hashes)
//   "files"       FolderListing             -> FilesRead (each note's tasks as it was read)
//   "names"       FolderListing, FilesRead  -> NamesFound (file count, repository terms)
//   "history"     FolderListing, NamesFound -> commit count
//                 (what it depends on is read beside the "files" stage)
//   "agents"      project, figures so far   -> agent-note count
//   then the roots row gets its indexed_at, and the "done" report and log
//   line end the run (folder_import.cpp).
//
// Every stage takes the store's locks one at a time, never two at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "local/event.h"
#include "sources/import_job.h"
#include "sources/vault.h"

namespace korvel {

class BlockingPool;
class EmbeddingModel;
class Store;

// The progress reports of one run: the job's path and project, and the
// figures the stages found so far.
class ImportReports {
 public:
  ImportReports(const ProgressCallback& progress, std::string path, std::string project)
      : progress_(progress), path_(std::move(path)), project_(std::move(project)) {}

  const std::string& path() const { return path_; }  // the folder as queued
  const std::string& project() const { return project_; }

  // A "files" report: `done` of the `total` listed files read, `done` files
  // so far. Answers whether to go on.
  [[nodiscard]] bool files(std::uint64_t done, std::uint64_t total) const;
  // A report of `stage` with the figures `found` so far (done = total =
  // files = found.files). Answers whether to go on.
  [[nodiscard]] bool stage(ImportStage stage, const SourceStats& found) const;

 private:
  const ProgressCallback& progress_;
  std::string path_;
  std::string project_;
};

// "stopped": the answer of a stage whose report was answered false.
[[nodiscard]] Status stopped();

// What the import knows of the folder before any file is read.
struct FolderListing {
  std::string root;  // canonical path text
  std::string kind;  // "repo" or "local"
  // False only when git, started in the folder, can find no repository
  // there: no GIT_DIR (or the like) in the environment, and neither the
  // folder nor a folder above it holds a ".git" or a "HEAD" entry. Then
  // every git call that needs a repository fails, and is not made.
  bool may_be_repository = true;
  std::vector<std::filesystem::path> listed;  // git_ls_files, names that are not UTF-8 left out
  std::vector<std::string> paths;             // path_text of each listed file
  std::uint64_t unnamed = 0;                  // files left out for their names
  VaultInfo vault;
  std::shared_ptr<EmbeddingModel> model;                // the index's model, else the store's
  std::unordered_map<std::string, std::string> stored;  // path -> hash, of the root's indexed files
};

// Resolves `path` (as queued), lists its files and reads it as a vault (on
// `pool` when there is one), adds its roots row when it has none (kind as
// is_git_repo says) and drops a record of its removal, and reads the hashes
// stored for its files. Fails with the error of resolving the path (errno
// with the path), a poisoned index lock or the SQLite error.
// Requires: no store lock held.
[[nodiscard]] Result<FolderListing> list_folder(Store& store, const std::string& path, BlockingPool* pool);

// What the "files" stage read of the folder's notes, for the "names" stage.
struct FilesRead {
  // Per listed file: the tasks of a Markdown note as note_tasks read them;
  // none for another file or a note that could not be read.
  std::vector<std::optional<std::vector<VaultTask>>> tasks;
};

// Stage "files": each listed file whose stored hash differs (or that has
// none) is read, cut and embedded, and its rows written in batches; then,
// under the index lock, the root's vault info is kept, the rows of files not
// seen (gone, unreadable, skipped as notes) are deleted, the root's digest
// saved and the vectors reloaded. Reading and cutting run on `pool` (with
// `threads` of them), embedding and writing on this thread in list order.
// Fails with "stopped" when a report is answered false, a poisoned lock or
// the SQLite error; what was written before stays.
// Requires: no store lock held.
[[nodiscard]] Result<FilesRead> files_stage(Store& store, const FolderListing& folder, const ImportReports& reports,
                                            BlockingPool* pool, std::size_t threads);

// What the "names" stage hands on.
struct NamesFound {
  std::uint64_t files = 0;       // the folder's indexed files: the run's file count from here on
  std::vector<Term> repo_terms;  // repo_terms of the folder, written again with its history
};

// Stage "names": counts the folder's indexed files, brings the vault tasks
// of its notes in line with them (sync_vault_tasks; the source folders
// nested in it keep theirs), and joins the repository's and the vault's terms
// to the dictionary. A folder that cannot be in a repository has the project
// term alone for its repository terms (what repo_terms answers there). Fails
// with "stopped", a poisoned lock or the SQLite error of the tasks' writes.
// Requires: no store lock held.
[[nodiscard]] Result<NamesFound> names_stage(Store& store, const FolderListing& folder, FilesRead files,
                                             const ImportReports& reports);

// A digest of everything the history read and the identity discovery depend
// on for the folder `path` (as queued): its project name, its refs, git's
// configuration there, identity.json and the GitHub CLI's logins. Starts git
// (one call outside any repository, two in one); takes no lock.
std::string history_inputs(const std::string& path, bool may_be_repository);

// Stage "history": reads the folder's git history (after gather_identity)
// and writes its terms and events on the timeline, unless what the history
// depends on did not move since this process last read it (then only the
// terms are written again). `inputs` is history_inputs of the folder, read
// during this run. A failed write is logged ("sources: no git history in
// <path> (<error>)") and counts 0 commits. Answers the commit count, or
// "stopped" or a poisoned timeline lock.
// Requires: no store lock held.
[[nodiscard]] Result<std::uint64_t> history_stage(Store& store, const FolderListing& folder, const NamesFound& names,
                                                  const ImportReports& reports, std::string inputs);

// Stage "agents": the coding-agent notes and recalled decisions of the
// project go on the timeline. A failed write is logged ("sources: agent notes
// did not land (<error>)") and counts 0. Answers the count of notes
// inserted, or "stopped" or a poisoned timeline lock.
// Requires: no store lock held.
[[nodiscard]] Result<std::uint64_t> agents_stage(Store& store, const SourceStats& found, const ImportReports& reports);

}  // namespace korvel
