// The "names" stage of a folder import: the folder's file count, the vault
// tasks of its notes, and its terms in the dictionary.
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "history/project_name.h"
#include "local/store.h"
#include "sources/import_stages.h"
#include "sources/roots.h"
#include "sources/vault_tasks.h"
#include "sources/vocabulary.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The indexed file count of the folder (as queued, resolved again); 0 when
// it cannot be read.
Result<std::uint64_t> indexed_file_count(Store& store, const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  const std::string key = ec ? path : path_text(canonical);
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.prepare("SELECT count(*) FROM files WHERE root = ?1");
  if (!stmt) return 0;  // a count that cannot be read is 0
  stmt->bind(1, key);
  auto row = stmt->step();
  return (row && *row) ? static_cast<std::uint64_t>(stmt->int64(0)) : 0;
}

// The folder's vault terms and the tasks of its notes, as the files stage
// read them (a note it could not read keeps its rows): a note of the folder
// that is not listed is gone. Files whose names are not UTF-8 were left out
// of that stage but their notes still count here: the folder is then listed
// and read again.
std::pair<std::vector<Term>, NoteReading> vault_terms_and_tasks(const FolderListing& folder, FilesRead files) {
  NoteReading reading;
  reading.gone.push_back(folder.root);
  if (folder.unnamed > 0) {
    const auto listed = git_ls_files(folder.root);
    VaultInfo vault = read_vault(folder.root, listed);
    for (const auto& file : listed) {
      const std::string path = path_text(file);
      if (!is_vault_note(path)) continue;
      auto bytes = read_regular_file_no_follow(path);
      reading.notes.emplace(path, bytes && *bytes ? note_tasks(path, **bytes, vault.template_folders) : std::nullopt);
    }
    return {std::move(vault.terms), std::move(reading)};
  }
  for (std::size_t i = 0; i < folder.listed.size(); ++i) {
    if (is_vault_note(folder.paths[i])) reading.notes.emplace(folder.paths[i], std::move(files.tasks[i]));
  }
  return {folder.vault.terms, std::move(reading)};
}

// The source folders nested in the folder: their notes are theirs.
Result<std::vector<std::string>> nested_roots(Store& store, const std::string& root) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  std::vector<std::string> nested;
  for (auto& other : list_root_paths((*index)->db)) {
    if (other.size() > root.size() && other.starts_with(root) && other[root.size()] == '/') {
      nested.push_back(std::move(other));
    }
  }
  return nested;
}

// The folder's repository terms. Where git can find no repository its calls
// all fail, and repo_terms answers the project term alone: that term is
// made here without starting git.
std::vector<Term> folder_repo_terms(const FolderListing& folder, const std::string& path) {
  if (folder.may_be_repository) return repo_terms(path);
  return {Term{project_name(path), path, EntityKind::kProject}};
}

}  // namespace

Result<NamesFound> names_stage(Store& store, const FolderListing& folder, FilesRead files,
                               const ImportReports& reports) {
  NamesFound found;
  auto count = indexed_file_count(store, reports.path());
  if (!count) return std::unexpected(count.error());
  found.files = *count;
  if (!reports.stage(ImportStage::kNames, SourceStats{reports.project(), found.files, 0, 0})) {
    return std::unexpected(stopped().error());
  }
  found.repo_terms = folder_repo_terms(folder, reports.path());
  auto [vault_terms, reading] = vault_terms_and_tasks(folder, std::move(files));
  auto nested = nested_roots(store, folder.root);
  if (!nested) return std::unexpected(nested.error());
  reading.kept = std::move(*nested);
  if (auto st = add_notes_still_there(store, reading, folder.vault.template_folders); !st) {
    return std::unexpected(st.error());
  }
  {
    auto timeline = store.timeline.lock();
    if (!timeline) return std::unexpected(timeline.error());
    if (auto st = sync_vault_tasks(**timeline, reading); !st) return std::unexpected(st.error());
  }
  std::vector<Term> terms = found.repo_terms;
  terms.insert(terms.end(), vault_terms.begin(), vault_terms.end());
  auto dictionary = store.dictionary.lock();
  if (!dictionary) return std::unexpected(dictionary.error());
  add_to_dictionary(**dictionary, terms);
  return found;
}

}  // namespace korvel
