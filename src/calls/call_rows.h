// What the call side keeps on the timeline and on disk for one call, as far
// as the local store's commands need it: deleting a call's rows and files,
// the recording's path, the call's own timeline rows and the call list item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "local/event.h"

namespace korvel {

// Deletes a call's rows: its events (by session and by call source), tasks,
// cards, transcript segments and summary, in that order, stopping at the
// first failure. The sessions and consent rows stay.
// Requires: the timeline lock (held by the caller; nothing is locked here).
[[nodiscard]] Status delete_call_rows(Db& timeline, const std::string& call_id);

// <data dir>/Recordings/<call_id>.mp4. Neither creates the folder nor checks
// that the file exists.
std::filesystem::path recording_path(const std::string& call_id);

// Deletes every "<call_id>.*.m4a" in <data dir>/Recordings (the call's audio
// pieces). Every error is ignored.
void remove_call_files(const std::string& call_id);

// Writes one of the call side's own timeline rows with INSERT OR REPLACE:
// the event's id, ts, kind, project, actor and text; entities "[]", no
// session id, source kind call and source ref `call_id`. No forgotten-range
// check. Requires: the timeline lock.
[[nodiscard]] Status insert_call_event(Db& timeline, const std::string& call_id, const Event& event);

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
