// The folder import: its stages run one after the other (import_stages.h
// says what each reads and hands on), the "agents" and "done" stages, and
// the small pieces the import's callers use.
#include "sources/folder_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/launch_log.h"
#include "base/threads.h"
#include "history/agent_notes.h"
#include "history/project_name.h"
#include "history/recall.h"
#include "local/store.h"
#include "local/timeline.h"
#include "sources/file_index.h"
#include "sources/import_stages.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Every stage has written what it found: from now on the root counts as
// indexed, and a process that dies later has nothing left to resume.
Status mark_indexed(Store& store, const std::string& root) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  return mark_root_indexed((*index)->db, root, unix_secs_text());
}

// The last report and the log line of a run that found `found`.
SourceStats done_stage(const SourceStats& found, std::uint64_t unnamed, const ImportReports& reports) {
  (void)reports.stage(ImportStage::kDone, found);  // the last report's answer is not needed
  std::string left_out;
  if (unnamed > 0) left_out = fmt::format(", {} file name{} not UTF-8 left out", unnamed, unnamed == 1 ? "" : "s");
  launch_log(fmt::format("sources: added {}, {} files, {} commits, {} agent notes{}", found.project, found.files,
                         found.commits, found.notes, left_out));
  return found;
}

// The stages in order, each handed what the ones before it found.
Result<SourceStats> run_stages(Store& store, const std::string& path, const ImportReports& reports,
                               std::size_t threads) {
  // Reads, hashes and cuts files; none with one thread.
  const auto pool = threads > 1 ? std::make_unique<BlockingPool>(threads) : nullptr;
  auto folder = list_folder(store, path, pool.get());
  if (!folder) return std::unexpected(folder.error());
  // What the history depends on is read beside the files stage: reading it
  // waits on git, not on the files. It goes first to the pool, whose threads
  // run at the import's priority; without one it is read when needed.
  auto read_inputs = [&path, &folder] { return history_inputs(path, folder->may_be_repository); };
  std::optional<OfferedJob<std::string>> inputs;
  if (pool) inputs.emplace(read_inputs, *pool);
  auto files = files_stage(store, *folder, reports, pool.get(), threads);
  if (!files) return std::unexpected(files.error());
  auto names = names_stage(store, *folder, std::move(*files), reports);
  if (!names) return std::unexpected(names.error());
  SourceStats found{reports.project(), names->files, 0, 0};
  auto commits = history_stage(store, *folder, *names, reports, inputs ? inputs->get() : read_inputs());
  if (!commits) return std::unexpected(commits.error());
  found.commits = *commits;
  auto notes = agents_stage(store, found, reports);
  if (!notes) return std::unexpected(notes.error());
  found.notes = *notes;
  if (auto st = mark_indexed(store, folder->root); !st) return std::unexpected(st.error());
  return done_stage(found, folder->unnamed, reports);
}

}  // namespace

Result<std::uint64_t> agents_stage(Store& store, const SourceStats& found, const ImportReports& reports) {
  if (!reports.stage(ImportStage::kAgents, found)) return std::unexpected(stopped().error());
  std::vector<Event> all = read_agent_notes();
  std::vector<Event> recalled = recall_with_budget(reports.project());
  all.insert(all.end(), std::make_move_iterator(recalled.begin()), std::make_move_iterator(recalled.end()));
  const std::vector<Event> notes = notes_of_project(all, reports.project());
  if (!reports.stage(ImportStage::kAgents, found)) return std::unexpected(stopped().error());
  auto timeline = store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  auto inserted = insert_events(**timeline, notes);
  if (inserted) return *inserted;
  launch_log(fmt::format("sources: agent notes did not land ({})", inserted.error().message));
  return 0;
}

std::size_t default_import_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 7);
}

Result<SourceStats> import_source(Store& store, const std::string& path, const ProgressCallback& progress,
                                  ImportOptions options) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail(fmt::format("{} is not a folder", path));
  if (options.before_listing) options.before_listing(path);
  const std::size_t threads = options.threads > 0 ? options.threads : default_import_threads();
  const ImportReports reports(progress, path, project_name(path));
  return run_stages(store, path, reports, threads);
}

}  // namespace korvel
