// Where the person left off on a project, from the timeline alone: the latest
// stretch of work (events no more than twenty minutes apart), the files
// edited most in it, the last commit and the last note from the other side up
// to its end, and the decisions recorded since it began.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "local/event.h"

namespace korvel {

class StoreAccess;

// A run of one project's events with no pause over kStretchGapSeconds.
struct Stretch {
  std::string project;
  std::string start;  // ts of its first event, as stored
  std::string end;    // ts of its last event, as stored
  std::uint64_t events = 0;
  std::int64_t start_at = 0;  // start as Unix seconds, for ordering
};

struct EditedFile {
  std::string path;
  std::uint64_t edits = 0;
};

struct WhereWasI {
  std::string project;
  std::optional<Stretch> session;
  std::vector<EditedFile> files;
  std::optional<Event> last_commit;
  std::optional<Event> last_note;
  std::vector<Event> decisions;
};

inline constexpr std::int64_t kStretchGapSeconds = 1200;

// Reads the project's latest stretch and what belongs to it. Events whose ts
// SQLite cannot read as a time are passed over. Fails with SQLite's error
// text, or "ledger holds a <text> the contract does not know: unknown variant
// `<text>`, expected one of `..`, ..." for a stored kind, actor or source
// kind outside the vocabulary.
// Requires: the timeline lock.
[[nodiscard]] Result<WhereWasI> where_was_i_stretch(Db& timeline, const std::string& project);

// Reads one whole events row (columns as kEventColumns). Entities that do not
// parse give an empty list; a NULL in a required column fails.
[[nodiscard]] Result<Event> read_event_row(const Statement& row);

// The event as the tool writes it: id, ts, kind, project (null when none),
// actor, text, entities, source {kind, title, ref}, sessionId only when set.
SortedJson event_row_json(const Event& event);

// The tool: `arguments` may name a "project" (a string); without one, the
// project of the newest event. Fails with "Nothing is on the timeline yet."
// when no project is given and none can be found.
// Requires: nothing; takes the timeline lock for the whole call.
[[nodiscard]] Result<SortedJson> where_was_i(const StoreAccess& store_access, const Json& arguments);

}  // namespace korvel
