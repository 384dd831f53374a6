#include "app/delete_everything.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/events.h"
#include "history/project_name.h"
#include "history/talk_index.h"
#include "local/bank.h"
#include "local/store.h"
#include "sources/import_queue.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/vault.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kForgetToday =
    "CREATE TABLE IF NOT EXISTS forgotten (since INTEGER NOT NULL, until INTEGER NOT NULL);"
    "INSERT INTO forgotten (since, until) VALUES ("
    "CAST(strftime('%s','now','localtime','start of day','utc') AS INTEGER), CAST(strftime('%s','now') AS INTEGER));"
    "DELETE FROM events WHERE "
    "CAST(strftime('%s', ts) AS INTEGER) >= CAST(strftime('%s','now','localtime','start of day','utc') AS INTEGER) "
    "AND CAST(strftime('%s', ts) AS INTEGER) < "
    "CAST(strftime('%s','now','localtime','start of day','+1 day','utc') AS INTEGER);";

constexpr const char* kEmptyTimeline =
    "DELETE FROM events; DELETE FROM examples; DELETE FROM cards; DELETE FROM promises; DELETE FROM drafts; "
    "DELETE FROM transcript_segments; DELETE FROM call_summaries; DELETE FROM sessions; DELETE FROM entities; "
    "DELETE FROM consent;";

// Rows whose root is no source (an import cut short before its roots row, a
// folder removed half-way) would otherwise bring a folder back at the next
// start.
constexpr const char* kEmptyIndex =
    "DELETE FROM chunks_fts; DELETE FROM chunks; DELETE FROM files; DELETE FROM roots; DELETE FROM pending_removals;";

void cancel_all_imports(const ImportQueue& queue) {
  std::vector<std::string> folders;
  for (const auto& job : queue.jobs_snapshot()) folders.push_back(job.path);
  for (const auto& folder : folders) (void)queue.cancel_index_jobs(folder);  // the answers are not needed here
}

Status empty_index(Store& s) {
  auto index = s.index.lock();
  if (!index) return std::unexpected(index.error());
  for (const auto& root : list_root_paths((*index)->db)) {
    if (auto st = delete_root_index(**index, root); !st) return st;
  }
  if (auto st = (*index)->db.exec(kEmptyIndex); !st) return st;
  vault_infos().lock_anyway()->clear();
  return load_vectors(**index);
}

Status remove_recordings() {
  const fs::path folder = data_dir() / "Recordings";
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) return {};           // nothing there: nothing to remove
  fs::remove_all(folder, ec);  // a link is removed itself, not what it points to
  if (ec) return fail(ec.message());
  return {};
}

// The timeline side of the wipe, under the timeline lock: the timeline
// tables emptied, a dictionary of no terms, a bank of the seeds, the call
// recordings removed and the talk index cleared.
Status empty_timeline_side(Store& s) {
  auto timeline = s.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  if (auto st = (*timeline)->exec(kEmptyTimeline); !st) return st;
  // A fresh value replaces the whole member, so a poisoned mark does not matter here.
  *s.dictionary.lock_anyway() = build_dictionary({});
  auto bank = seed_examples(*s.model);
  if (!bank) return std::unexpected(bank.error());
  *s.bank.lock_anyway() = std::move(*bank);
  if (auto st = remove_recordings(); !st) return st;
  return clear_talk_index();
}

}  // namespace

Status delete_everything(const ImportQueue& queue) {
  cancel_all_imports(queue);
  // Cancelled imports stop at their next check point; waiting for that keeps
  // one from writing rows after they were deleted.
  auto imports = queue.hold_imports();
  auto s = queue.store_access().get();
  if (!s) return std::unexpected(s.error());
  if (auto st = empty_index(**s); !st) return st;
  count_root_removal();  // the roots went; the timeline follows (see root_removals)
  // A folder added again must not come back under the name it had before.
  if (auto st = remove_names_file(); !st) return st;
  return empty_timeline_side(**s);
}

Result<Json> forget_today(const StoreAccess& store_access) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  if (auto st = (*db)->exec(kForgetToday); !st) return std::unexpected(st.error());
  // Every page that lists today's events reads them again, whichever window asked.
  emit_event(kTimelineForgottenEvent, Json(true));
  return Json(nullptr);
}

Status register_delete_everything(CommandTable& table, const ImportQueue& queue) {
  return table.add_all({
      {.name = "forget_today", .body = [queue](const CommandArgs&) { return forget_today(queue.store_access()); }},
      {.name = "delete_everything",
       .runs = Runs::kTask,
       .body = [queue](const CommandArgs&) -> Result<Json> {
         if (auto st = delete_everything(queue); !st) return std::unexpected(st.error());
         return Json(nullptr);
       }},
  });
}

}  // namespace korvel
