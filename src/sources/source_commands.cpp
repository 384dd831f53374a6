#include "sources/source_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/json.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "history/recall.h"
#include "local/store.h"
#include "sources/connectors.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/waiting_folders.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Queues the repositories below a plain folder; answers those accepted, in
// walk order.
std::vector<std::string> queue_nested_repos(const ImportQueue& queue, const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::path(path) / ".git", ec)) return {};  // a repository is not searched
  std::vector<fs::path> repos;
  (void)walk_dir(path, path, repos);  // only the repositories are wanted
  std::vector<std::string> queued;
  for (const auto& repo : repos) {
    std::string text = path_text(repo);
    if (queue.queue_import(text)) queued.push_back(std::move(text));  // refused: already queued elsewhere
  }
  return queued;
}

// Records each repository as a root of kind "repo", under the canonical path
// its import will use, so a resume at the next start finds the same row.
void register_repo_roots(const StoreAccess& store_access, const std::vector<std::string>& repos) {
  if (repos.empty()) return;
  auto s = store_access.get();
  if (!s) return;  // the imports themselves will report the store's error
  auto index = (*s)->index.lock();
  if (!index) return;  // a poisoned lock skips the step
  for (const auto& repo : repos) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(repo, ec);
    // failures are ignored: the repository's import inserts its row itself
    (void)(*index)->db.execute("INSERT OR IGNORE INTO roots (path, source_kind) VALUES (?1, 'repo')",
                               ec ? repo : path_text(canonical));
  }
}

bool has_failed_job(const ImportQueue& queue, const std::string& path) {
  const auto jobs = queue.jobs_snapshot();
  return std::any_of(jobs.begin(), jobs.end(),
                     [&](const ImportJob& job) { return job.path == path && job.stage == ImportStage::kFailed; });
}

bool vanished(const std::string& root) {
  std::error_code ec;
  return !fs::is_directory(root, ec);
}

// The roots strictly below `path` whose folders are gone, in root order.
std::vector<std::string> vanished_below(const std::vector<std::string>& roots, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (root != path && is_at_or_below(root, path) && vanished(root)) out.push_back(root);
  }
  return out;
}

// A folder chosen while the model cannot be downloaded is kept, and read
// once the store opens (at this start or a later one).
void keep_when_offline(const std::string& path, const Error& error) {
  if (error.message != kModelNotDownloaded) return;
  if (auto st = keep_waiting_folder(data_dir(), path); !st)
    launch_log("sources: the folder chosen offline could not be kept: " + st.error().message);
}

Result<Json> stats_answer(const Result<SourceStats>& stats) {
  if (!stats) return std::unexpected(stats.error());
  return source_stats_json(*stats);
}

}  // namespace

Result<SourceStats> import_folder_now(const ImportQueue& queue, const std::string& path, const EmitCallback& emit) {
  if (auto st = queue.queue_import(path); !st) return std::unexpected(st.error());
  const auto repos = queue_nested_repos(queue, path);
  register_repo_roots(queue.store_access(), repos);
  emit();
  auto result = queue.import_with_retry(path, emit);
  for (const auto& repo : repos) {
    auto inner = queue.import_with_retry(repo, emit);  // a failure stays in the registry, not in the answer
    if (result && inner) {
      result->files += inner->files;
      result->commits += inner->commits;
      result->notes += inner->notes;
    }
  }
  return result;
}

Result<SourceStats> refresh_source_blocking(const ImportQueue& queue, const std::string& path) {
  auto listed = stored_root_paths(queue.store_access());
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string>& roots = *listed;
  const bool is_root = std::find(roots.begin(), roots.end(), path) != roots.end();
  if (!has_failed_job(queue, path) && !is_root) return fail("That folder is not a source.");
  const auto gone = vanished_below(roots, path);
  for (const auto& root : gone) {
    if (auto st = remove_source_data(queue.store_access(), root); !st) return std::unexpected(st.error());
  }
  if (!gone.empty()) {
    if (auto st = refresh_dictionary(queue.store_access()); !st) return std::unexpected(st.error());
  }
  return import_folder_now(queue, path, queue.emitter());
}

Status register_source_commands(CommandTable& table, const ImportQueue& queue) {
  const std::vector<ArgSpec> path_arg{{"path", ArgType::kText, {}}};
  std::vector<Command> commands = {
      {.name = "refresh_source",
       .runs = Runs::kTask,
       .args = path_arg,
       .body =
           [queue](const CommandArgs& args) { return stats_answer(refresh_source_blocking(queue, args.text("path"))); },
       .answer = "SourceStats"},
      {.name = "add_project",
       .runs = Runs::kTask,
       .args = path_arg,
       .body =
           [queue](const CommandArgs& args) {
             const std::string path = real_folder(args.text("path"));
             auto stats = import_folder_now(queue, path, queue.emitter());
             if (!stats) keep_when_offline(path, stats.error());
             return stats_answer(stats);
           },
       .answer = "SourceStats"},
      // Answered on the call; the desktop shell runs it off its main thread,
      // since the recall may take its whole budget.
      {.name = "connect_source",
       .args = {{"source", ArgType::kText, {}}},
       .body = [](const CommandArgs& args) -> Result<Json> { return Json(connect_answer(args.text("source"))); },
       .thread = Thread::kOffMain},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
