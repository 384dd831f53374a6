// The panel's one-shot summary: the latest kept calls, a line about
// yesterday's timeline and the tasks still owed.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "calls/call_rows.h"

namespace korvel {

class CommandTable;

struct PanelSnapshot {
  std::vector<CallListItem> recent;  // at most 3 kept calls, newest first
  std::vector<std::string> morning;  // empty, or "Yesterday: N things on your timeline."
  std::vector<std::string> owed;     // at most 20 open task texts, latest at_ms first
};

// Reads the three lists from the timeline. Fails with the database's message
// when the tasks or recent-calls statement cannot be prepared; unreadable rows
// are dropped, a stepping error shortens its list, and any failure of the
// yesterday count only leaves "morning" empty. Writes nothing.
// Requires: the timeline lock.
[[nodiscard]] Result<PanelSnapshot> read_panel_snapshot(Db& timeline);

// {"brief":null,"recent":[...],"morning":[...],"owed":[...]}, keys in that order.
Json panel_snapshot_json(const PanelSnapshot& snapshot);

// The command body: opens the store, reads under the timeline lock.
[[nodiscard]] Result<Json> panel_snapshot(const StoreAccess& store_access);

// Registers panel_snapshot (run on the blocking pool). Fails when the name is
// taken.
[[nodiscard]] Status register_panel_snapshot(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
