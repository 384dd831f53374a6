/*
 * Queues folder imports and runs them one at a time: queue_import registers a job, then run_import
 * waits for the import lock, tries the import up to twice and has its job removed or left as
 * failed. Copies of an ImportQueue share one ImportQueueState, so detached threads, watch
 * callbacks and commands act on the same registry. Cancelling is cooperative: a path on the cancel
 * list is noticed at the next progress report, attempt or wait poll. Where both data locks are
 * held at once, the registry is taken before the cancel list.
 */
#include "sources/import_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/command_table.h"
#include "base/events.h"
#include "base/guarded.h"
#include "base/launch_log.h"
#include "base/page_events.h"
#include "base/text.h"
#include "base/threads.h"
#include "platform/thread_priority.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/watcher.h"

namespace korvel {

using Clock = std::chrono::steady_clock;

struct ImportQueueState {
  ImportQueueState(StoreAccess access, ImportQueueSetup s) : store_access(std::move(access)), setup(std::move(s)) {}

  // The queue's clock: the given one, else the steady clock.
  Clock::time_point now() const { return setup.clock ? setup.clock() : Clock::now(); }

  const StoreAccess store_access;
  const ImportQueueSetup setup;               // the runner, retry delay and clock imports use
  std::mutex import_lock;                     // guards no data: held by the running import
  Guarded<std::vector<ImportJob>> registry;   // the jobs, in queue order
  Guarded<std::vector<std::string>> cancels;  // folders whose import is to stop
};

namespace {

namespace fs = std::filesystem;

// What one run knows of its own progress; lives on the importing thread.
struct Progress {
  ImportStage stage = ImportStage::kQueued;
  std::string path;
  // Starts at the time the run starts, so early reports wait out the interval too.
  Clock::time_point last_emit;
  const EmitCallback& emit;
};

bool report_import_progress(const ImportQueue& queue, ImportQueueState& state, Progress& progress,
                            const ImportJob& job) {
  // Recorded even when nothing is sent: a cancelled run chooses its clean-up by the last stage
  // reported.
  progress.stage = job.stage;
  {
    auto jobs = state.registry.lock_anyway();
    auto it = std::find_if(jobs->begin(), jobs->end(), [&](const ImportJob& j) { return j.path == progress.path; });
    if (it != jobs->end()) *it = job;  // no entry (cancelled meanwhile): the report is dropped
  }
  // A complete count skips the interval: 5 of 5 goes out at once, while 4 of 5 may be held back,
  // and so may 0 of 0.
  bool send = job.total > 0 && job.done == job.total;
  const auto at = state.now();
  // A supplied clock may step back; nothing is sent until it has caught up with the last emit.
  if (!send && at >= progress.last_emit) {
    send = std::chrono::duration_cast<std::chrono::milliseconds>(at - progress.last_emit) > kProgressInterval;
  }
  if (send) {
    progress.last_emit = at;
    // Called with the registry lock released, because the queue's own emitter takes that lock.
    progress.emit();
  }
  return !queue.import_cancelled(progress.path);
}

// Exceptions become error results here, so an import that throws gets the same retry as one that
// fails.
Result<SourceStats> import_attempt(const ImportQueue& queue, ImportQueueState& state, Progress& progress) {
  // Catches a folder cancelled while its run waited for the import lock, before the store is
  // touched.
  if (queue.import_cancelled(progress.path)) return fail("cancelled");
  ProgressCallback callback = [&](const ImportJob& job) { return report_import_progress(queue, state, progress, job); };
  try {
    // A given runner replaces the whole import, and the store is not opened for it here.
    if (state.setup.runner) return state.setup.runner(progress.path, callback);
    auto s = state.store_access.get();
    if (!s) return std::unexpected(s.error());
    return queue.import_and_watch(**s, progress.path, callback);
  } catch (const std::exception& e) {
    launch_log(fmt::format("panic: import of {}: {}", progress.path, e.what()));
    return fail(fmt::format("The import of {} stopped unexpectedly: {}", progress.path, e.what()));
  } catch (...) {
    launch_log(fmt::format("panic: import of {}: unknown exception", progress.path));
    return fail(fmt::format("The import of {} stopped unexpectedly.", progress.path));
  }
}

// Waits out the retry delay, ending early when the folder is cancelled.
void retry_wait(const ImportQueue& queue, const ImportQueueState& state, const std::string& path) {
  // Measured on the queue's clock, so a supplied clock has to advance for the wait to end.
  const auto deadline = state.now() + state.setup.retry_delay;
  for (auto at = state.now(); at < deadline; at = state.now()) {
    if (queue.import_cancelled(path)) return;
    // Sleeps in short steps so that a cancel is noticed. Were the poll 100 ms, a delay of 250 ms
    // would be slept as about 100, 100 and 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(kCancelPoll, deadline - at));
  }
}

// The end of a cancelled run: a first import leaves no trace.
Result<SourceStats> cancelled_ending(const StoreAccess& store_access, const std::string& path, bool indexed_before,
                                     ImportStage stage) {
  launch_log(fmt::format("sources: import of {} cancelled", path));
  // A folder indexed before this run keeps its data, including what the run has already updated.
  if (!indexed_before) {
    if (auto st = remove_source_data(store_access, path); !st) return std::unexpected(st.error());
  }
  // The dictionary is first written in the names stage, so a run stopped while queued or reading
  // files has added no terms to take out.
  if (stage != ImportStage::kFiles && stage != ImportStage::kQueued) {
    if (auto st = refresh_dictionary(store_access); !st) return std::unexpected(st.error());
  }
  return fail("cancelled");
}

// The attempts of a run, with the import lock held: one attempt, one retry
// after the retry delay unless cancelled, then the cancelled ending or the
// outcome. `kept` receives the error that the registry is to show.
Result<SourceStats> attempts(const ImportQueue& queue, ImportQueueState& state, const std::string& path,
                             const EmitCallback& emit, std::optional<std::string>& kept) {
  // Has to be read before the first attempt: the import itself can mark the root as indexed, and a
  // cancelled first import would then keep its data.
  const bool indexed_before = queue.root_is_indexed(path);
  Progress progress{ImportStage::kQueued, path, state.now(), emit};
  auto result = import_attempt(queue, state, progress);
  if (!result && !queue.import_cancelled(path)) {
    launch_log(fmt::format("sources: import of {} stopped: {}; trying again", path, result.error().message));
    retry_wait(queue, state, path);
    result = import_attempt(queue, state, progress);
  }
  // The cancel list decides, not the result: an import that succeeded just before the cancel was
  // seen still ends as cancelled. `kept` stays empty, so the job leaves the registry instead of
  // showing as failed.
  if (queue.import_cancelled(path)) return cancelled_ending(state.store_access, path, indexed_before, progress.stage);
  if (!result) {
    launch_log(fmt::format("sources: import of {} stopped again: {}", path, result.error().message));
    kept = result.error().message;
  }
  return result;
}

// The folders of `path` as text: as passed and, when it resolves, canonical.
std::vector<std::string> path_forms(const std::string& path) {
  std::vector<std::string> forms{path};
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // A link "/a" to "/b/c" gives both "/a" and "/b/c"; a path that is canonical already gives one
  // form.
  if (!ec && canonical.native() != path) forms.push_back(lossy_utf8(canonical.native()));
  return forms;
}

Json job_json(const ImportJob& job) {
  Json out = Json::object();
  out["path"] = job.path;
  out["stage"] = std::string(import_stage_name(job.stage));
  out["project"] = job.project;
  out["done"] = job.done;
  out["total"] = job.total;
  out["files"] = job.files;
  out["commits"] = job.commits;
  out["notes"] = job.notes;
  out["error"] = job.error ? Json(*job.error) : Json(nullptr);
  return out;
}

// The components of a path, without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const std::string& text) {
  const fs::path path(text);
  std::vector<fs::path> parts(path.begin(), path.end());
  // "/a/b/" splits into "/", "a", "b" and an empty part; without the last it equals "/a/b".
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

ImportQueue::ImportQueue(StoreAccess store_access, ImportQueueSetup setup)
    : state_(std::make_shared<ImportQueueState>(std::move(store_access), std::move(setup))) {}

const StoreAccess& ImportQueue::store_access() const { return state_->store_access; }

// Only registers the job; the caller starts run_import afterwards. Paths are compared as exact
// text, and a failed job for the same path is replaced by a new one at the end of the queue.
Status ImportQueue::queue_import(const std::string& path) const {
  std::error_code ec;
  // With `ec` given, a path that is missing or cannot be examined is answered as not a folder
  // instead of throwing.
  if (!fs::is_directory(path, ec)) return fail(fmt::format("{} is not a folder", path));
  ImportJob job;
  job.path = path;
  job.project = project_name(path);  // before the registry lock: it takes the names lock
  // Held from the check to the insertion, so two callers cannot both queue the same path.
  auto jobs = state_->registry.lock_anyway();
  for (const auto& j : *jobs) {
    if (j.path == path && j.stage != ImportStage::kFailed) return fail("Korvel is already reading this folder.");
  }
  std::erase_if(*jobs, [&](const ImportJob& j) { return j.path == path; });
  jobs->push_back(std::move(job));
  return {};
}

// Blocks until the import has ended, including the wait for imports ahead of it.
void ImportQueue::run_import(const std::string& path) const {
  // Shows the queued job on the pages before that wait begins.
  emit_progress();
  (void)state_->store_access.get();          // opens it, or fails each attempt with the same error
  (void)import_with_retry(path, emitter());  // the registry shows how it ended
}

void ImportQueue::read_source_again(const std::string& root) const {
  if (!queue_import(root)) return;  // already being read: that import sees the changes
  // The thread owns a copy of the queue rather than `this`, which may be gone before the import
  // ends.
  spawn_detached("import", [queue = *this, root] { queue.run_import(root); });
}

namespace {

// A watch's reaction to lost changes: the root is read again.
LostChanges read_again(const ImportQueue& queue) {
  return [queue](const std::string& lost) { queue.read_source_again(lost); };
}

}  // namespace

void ImportQueue::watch_source(const std::string& root) const {
  start_watcher(state_->store_access, root, read_again(*this));
}

Result<SourceStats> ImportQueue::import_and_watch(Store& store, const std::string& path,
                                                  const ProgressCallback& progress) const {
  // Declared outside the callback that fills it, so that the hold lasts for the whole import.
  WatchHold hold;
  ImportOptions options;
  options.before_listing = [&](const std::string& folder) {
    hold = hold_watch(state_->store_access, folder, read_again(*this));
  };
  auto stats = import_source(store, path, progress, options);
  if (!stats) hold.abandon();
  return stats;  // the hold ends here: the changes seen meanwhile are worked
}

Result<SourceStats> ImportQueue::import_with_retry(const std::string& path, const EmitCallback& emit) const {
  std::unique_lock<std::mutex> held(state_->import_lock);
  // Lowered only once the lock is held, and restored below because the thread goes back to its
  // caller.
  auto lowered = lower_thread_priority();
  std::optional<std::string> kept;
  Result<SourceStats> result = fail("cancelled");
  try {
    result = attempts(*this, *state_, path, emit, kept);
  } catch (const std::exception& e) {
    kept = fmt::format("The import of {} stopped unexpectedly: {}", path, e.what());
    launch_log(fmt::format("panic: import of {}: {}", path, e.what()));
    result = fail(*kept);
  }
  if (lowered) restore_thread_priority(*lowered);
  // Released before finish_import, which needs only the registry and cancel locks and calls
  // `emit`: the next import need not wait for that.
  held.unlock();
  finish_import(path, kept, emit);
  return result;
}

bool ImportQueue::import_cancelled(const std::string& path) const {
  auto cancels = state_->cancels.lock_anyway();
  return std::find(cancels->begin(), cancels->end(), path) != cancels->end();
}

// A store or index that cannot be read answers false, the same as a folder never indexed.
bool ImportQueue::root_is_indexed(const std::string& path) const {
  auto s = state_->store_access.get();
  if (!s) return false;
  auto index = (*s)->index.lock();
  if (!index) return false;
  // A folder reached through a link is stored under its canonical path.
  for (const auto& form : path_forms(path)) {
    // A roots row alone is not enough: it is added before the files are read, while indexed_at
    // waits for the last stage.
    auto stmt = (*index)->db.prepare("SELECT indexed_at IS NOT NULL FROM roots WHERE path = ?1");
    if (!stmt) return false;
    stmt->bind(1, form);
    auto row = stmt->step();
    if (row && *row && stmt->int64(0) != 0) return true;
  }
  return false;
}

// With an error the job stays as failed, for the pages to show; after a success or a cancel it is
// removed.
void ImportQueue::finish_import(const std::string& path, const std::optional<std::string>& error,
                                const EmitCallback& emit) const {
  {
    auto jobs = state_->registry.lock_anyway();
    if (error) {
      auto it = std::find_if(jobs->begin(), jobs->end(), [&](const ImportJob& j) { return j.path == path; });
      // A cancel may have removed the entry already, and then there is nothing to mark.
      if (it != jobs->end()) {
        it->stage = ImportStage::kFailed;
        it->error = *error;
      }
    } else {
      std::erase_if(*jobs, [&](const ImportJob& j) { return j.path == path; });
    }
  }
  {
    auto cancels = state_->cancels.lock_anyway();
    // Removes every copy, since cancelling twice lists the path twice. One left behind would
    // cancel the folder's next import at its start.
    std::erase(*cancels, path);
  }
  if (emit) emit();
}

void ImportQueue::emit_progress() const {
  // Taking the snapshot and emitting it under one lock keeps an older list from being sent after a
  // newer one.
  auto jobs = state_->registry.lock_anyway();
  emit_event(kIndexEvent, serialize_import_jobs(*jobs));  // held while emitting: emitters queue and return
}

EmitCallback ImportQueue::emitter() const {
  return [queue = *this] { queue.emit_progress(); };
}

std::vector<ImportJob> ImportQueue::jobs_snapshot() const { return *state_->registry.lock_anyway(); }

Json serialize_import_jobs(const std::vector<ImportJob>& jobs) {
  Json out = Json::array();
  for (const auto& job : jobs) out.push_back(job_json(job));
  return out;
}

// Queued and failed jobs leave at once and are answered; a job past the queued stage stays until
// its run ends. With "/a" reading files, "/a/b" queued and "/a/c" failed, cancelling "/a" puts
// "/a" and "/a/b" on the cancel list and answers "/a/b" and "/a/c".
std::vector<std::string> ImportQueue::cancel_index_jobs(const std::string& folder) const {
  std::vector<std::string> removed;
  auto jobs = state_->registry.lock_anyway();
  {
    auto cancels = state_->cancels.lock_anyway();
    for (const auto& job : *jobs) {
      // A queued job is listed too, as its run may be waiting for the import lock. A failed one
      // has no run left that would take its path off the list.
      if (is_at_or_below(job.path, folder) && job.stage != ImportStage::kFailed) cancels->push_back(job.path);
    }
  }
  std::erase_if(*jobs, [&](const ImportJob& job) {
    const bool drop =
        is_at_or_below(job.path, folder) && (job.stage == ImportStage::kQueued || job.stage == ImportStage::kFailed);
    if (drop) removed.push_back(job.path);
    return drop;
  });
  return removed;
}

// All or nothing: one job still queued or running at or below the folder keeps the failed ones in
// place as well.
Status ImportQueue::drop_failed_jobs_under(const std::string& folder) const {
  auto jobs = state_->registry.lock_anyway();
  const bool reading = std::any_of(jobs->begin(), jobs->end(), [&](const ImportJob& job) {
    return is_at_or_below(job.path, folder) && job.stage != ImportStage::kFailed;
  });
  if (reading) return fail("Korvel is still reading this folder.");
  std::erase_if(*jobs, [&](const ImportJob& job) { return is_at_or_below(job.path, folder); });
  return {};
}

// Waits for the running import to end, then keeps others from starting while the caller holds the
// lock. The importing thread must not call it, since the mutex is not recursive.
std::unique_lock<std::mutex> ImportQueue::hold_imports() const {
  return std::unique_lock<std::mutex>(state_->import_lock);
}

// Compares whole components, so "/a/bc" is not below "/a/b" although the text begins the same.
// Links and ".." are not resolved.
bool is_at_or_below(const std::string& path, const std::string& folder) {
  const auto inner = components(path);
  const auto outer = components(folder);
  // An empty folder contains nothing, and the length check keeps std::equal from reading past the
  // end of `inner`.
  if (outer.empty() || outer.size() > inner.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

Status register_import_queue_commands(CommandTable& table, const ImportQueue& queue) {
  // The command keeps its own copy of the queue, so it does not depend on the caller's object.
  return table.add(Command{
      .name = "index_jobs",
      .body = [queue](const CommandArgs&) -> Result<Json> { return serialize_import_jobs(queue.jobs_snapshot()); },
      .answer = "ImportJob[]"});
}

}  // namespace korvel
