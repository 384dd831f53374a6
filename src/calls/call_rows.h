// What the call side keeps on the timeline and on disk for one call, as far
// as the local store's commands need it: deleting a call's rows and files,
// the recording's path, the call's own timeline rows and the call list item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "local/event.h"
#include "local/store.h"

namespace korvel {

// Deletes a call's rows: its events (by session and by call source), tasks,
// cards, transcript segments and summary, in that order, stopping at the
// first failure. The sessions and consent rows stay.
// Requires: the timeline lock (held by the caller; nothing is locked here).
[[nodiscard]] Status delete_call_rows(Db& timeline, const std::string& call_id);

// Runs `work` (answering a Status or Result) in one transaction on the
// timeline: committed when it succeeds; when it or the commit fails, nothing
// it did stays and its error is the answer. For a call's deletes: a failure
// part-way must not leave a call without its transcript or tasks, or rows
// without their call. Requires: the timeline lock, no transaction open.
template <class Work>
auto in_one_transaction(Db& timeline, Work&& work) -> decltype(work()) {
  Transaction tx(timeline);
  if (auto st = tx.begin(); !st) return std::unexpected(st.error());
  auto done = work();
  if (!done) return done;  // rolled back as tx goes
  if (auto st = tx.commit(); !st) return std::unexpected(st.error());
  return done;
}

// A call's files are named after the lower-case hyphenated form of its id
// (canonical_uuid), whatever form the id is given in: file names are case
// sensitive here, and one call must have one set of files.

// <data dir>/Recordings/<canonical id>.mp4; none when the id is not a UUID
// (such a call has no recording). Neither creates the folder nor checks that
// the file exists.
std::optional<std::filesystem::path> recording_path(std::string_view call_id);

// Deletes every "<canonical id>.*.m4a" directly in <data dir>/Recordings
// (the call's audio pieces, not its recording). An id that is not a UUID
// removes nothing. Every error is ignored.
void remove_call_files(std::string_view call_id);

// Runs `work` with the timeline database of `store_access`'s store under its
// lock, opening the store on first use. Answers what `work` answers, or the store's opening error, or
// kPoisonedLock without running it.
template <class Work>
auto with_timeline(const StoreAccess& store_access, Work&& work) -> decltype(work(std::declval<Db&>())) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  return work(**db);
}

// Writes one of the call side's own timeline rows with INSERT OR REPLACE:
// the event's id, ts, kind, project, actor and text; entities "[]", no
// session id, source kind call and source ref `call_id`. No forgotten-range
// check. Requires: the timeline lock.
[[nodiscard]] Status insert_call_event(Db& timeline, const std::string& call_id, const Event& event);

// The id a call's rows are kept under. The text forms of one UUID name one
// call: its rows are found under the form a sessions row was stored with,
// else under the lower-case hyphenated form, which also names its files. An
// id that is not a UUID is its own. Requires: the timeline lock.
[[nodiscard]] Result<std::string> stored_call_id(Db& timeline, const std::string& id);

// The lower-case hyphenated form of a UUID given in one of its usual text
// forms (hyphenated, simple 32 digits, braced, or "urn:uuid:" prefixed; hex
// digits in either case). None when the text is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

// One call as the call list shows it.
struct CallListItem {
  std::string id;                   // the session id
  std::string title;                // "Call" when the session has none
  std::string when;                 // the session's started_at
  std::int64_t open = 0;            // its tasks with status 'open'
  std::optional<std::string> told;  // told_at of its consent row
};

// [{"id":..,"title":..,"when":..,"open":..,"told":..|null}, ...], keys in
// that order.
Json call_list_item_json(const std::vector<CallListItem>& items);

}  // namespace korvel
