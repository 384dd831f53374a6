// The "history" stage of a folder import, and what this process remembers of
// each folder's last history read so that an unchanged re-import reads none.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/guarded.h"
#include "base/launch_log.h"
#include "history/project_name.h"
#include "local/store.h"
#include "local/timeline.h"
#include "sources/git.h"
#include "sources/git_history.h"
#include "sources/file_index.h"
#include "sources/folder_import.h"
#include "sources/identity.h"
#include "sources/import_stages.h"

namespace korvel {
namespace {

std::size_t commit_count(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const auto& event : events) n += event.kind == EventKind::kCommit ? 1 : 0;
  return n;
}

// What the last history import of a folder found, kept so that a re-import
// whose inputs did not move reads no history again.
struct HistoryMark {
  std::string inputs;  // history_inputs when it was read
  std::string probe;   // the id of one commit event it stored; empty when it stored none
  std::uint64_t commits = 0;
};

// Canonical root -> its mark. Process-wide like the vault infos: a new
// process reads every folder's history once.
Guarded<std::map<std::string, HistoryMark>>& history_marks() {
  static auto* marks =
      new Guarded<std::map<std::string, HistoryMark>>();  // never destroyed: import threads may outlive main
  return *marks;
}

// Canonical roots whose last history stage could not write what it read.
Guarded<std::set<std::string>>& unwritten_histories() {
  static auto* roots = new Guarded<std::set<std::string>>();  // never destroyed: import threads may outlive main
  return *roots;
}

// True when the timeline holds the event; false when it cannot tell.
bool timeline_has_event(Db& timeline, const std::string& id) {
  auto stmt = timeline.cached("SELECT 1 FROM events WHERE id = ?1");
  if (!stmt) return false;  // unknown: the history is read again
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  const bool found = row && *row;
  (*stmt)->reset();
  return found;
}

std::string first_commit_id(const std::vector<Event>& events) {
  for (const auto& event : events) {
    if (event.kind == EventKind::kCommit) return event.id;
  }
  return {};
}

// The mark of the folder's last history read when its inputs are still
// `inputs` and the events it stored are still there (the folder may have been
// removed and added again).
Result<std::optional<HistoryMark>> unmoved_history(Store& store, const std::string& root, const std::string& inputs) {
  std::optional<HistoryMark> mark;
  if (auto marks = history_marks().lock_anyway(); marks->contains(root)) mark = marks->at(root);
  if (!mark || mark->inputs != inputs) return std::nullopt;
  if (mark->probe.empty()) return mark;
  auto timeline = store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  if (!timeline_has_event(**timeline, mark->probe)) return std::nullopt;
  return mark;
}

}  // namespace

// Every ref with HEAD stands for the reflog, which moves with them; git's
// configuration for the e-mails, remotes and credential names. Outside any
// repository `show-ref` fails, which git_output answers as "": it is not
// started there. The configuration is read wherever the folder is (the
// user's own settings apply outside a repository too).
std::string history_inputs(const std::string& folder, bool may_be_repository) {
  std::string inputs = project_name(folder);
  const std::string refs = may_be_repository ? git_output(folder, {"show-ref", "--head"}, GitPaths::kOwnBytes) : "";
  for (const auto& part :
       {refs, git_output(folder, {"config", "--list"}, GitPaths::kOwnBytes), identity_json(identity_file()).dump()}) {
    inputs += '\0';
    inputs += part;
  }
  for (const auto& login : hosts_file_logins()) {
    inputs += '\0';
    inputs += login;
  }
  return sha256(inputs);
}

Result<std::uint64_t> history_stage(Store& store, const FolderListing& folder, const NamesFound& names,
                                    const ImportReports& reports, std::string inputs) {
  const std::string& path = reports.path();
  const std::string& root = folder.root;
  const SourceStats found{reports.project(), names.files, 0, 0};
  if (!reports.stage(ImportStage::kHistory, found)) return std::unexpected(stopped().error());
  auto mark = unmoved_history(store, root, inputs);
  if (!mark) return std::unexpected(mark.error());
  std::vector<Event> events;
  if (!*mark) {
    (void)gather_identity({path});                            // keeps identity.json current for the history import
    inputs = history_inputs(path, folder.may_be_repository);  // the gathering may have written identity.json
    events = import_git_history(path, std::nullopt);
  }
  // With nothing moved, the terms are written again and the events stay.
  HistoryBatch batch{project_name(path), names.repo_terms, std::move(events)};
  if (!reports.stage(ImportStage::kHistory, found)) return std::unexpected(stopped().error());
  auto timeline = store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  auto written = upsert_entities(**timeline, batch);
  auto marks = history_marks().lock_anyway();
  if (!written) {
    launch_log(fmt::format("sources: no git history in {} ({})", path, written.error().message));
    marks->erase(root);
    unwritten_histories().lock_anyway()->insert(root);  // the refresh pass reads it whole again
    return 0;
  }
  history_written(root);
  if (*mark) return (*mark)->commits;
  const std::uint64_t commits = commit_count(batch.events);
  marks->insert_or_assign(root, HistoryMark{inputs, first_commit_id(batch.events), commits});
  return commits;
}

bool history_unwritten(const std::string& root) { return unwritten_histories().lock_anyway()->contains(root); }

void history_written(const std::string& root) { unwritten_histories().lock_anyway()->erase(root); }

}  // namespace korvel
