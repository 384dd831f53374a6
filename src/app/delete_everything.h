// Forgetting: today's events (forget_today), or everything.
//
// Delete everything wipes what the application has learned and recorded on
// this machine (every source in the index, the sources' custom names in
// names.json, the whole timeline, the user's own examples, the call
// recordings and the coding-agent conversation index), keeping the data
// directory, the database files and their tables, the forgotten ranges,
// identity.json, settings, markers, the launch log and the cached model.
#pragma once

#include "base/json.h"
#include "base/page_events.h"
#include "base/result.h"
#include "sources/import_queue.h"

namespace korvel {

class CommandTable;

// Runs the wipe of `queue`'s store, in order: cancels every import job of `queue` and waits for a running
// import to end (no import runs until the wipe is over); deletes every root's
// index rows (delete_root_index) and then every remaining row of the index
// tables, reloading the vectors; removes names.json; empties the timeline tables (forgotten
// stays); puts a dictionary of no terms and a bank of the seed examples in
// place; removes the Recordings folder (a link itself, not its target); and
// empties the talk index. The first failing step ends it with the bare error
// text; earlier steps stay done.
// Takes: the import lock (outermost, whole run), the index lock alone, then
// the timeline lock and inside it the dictionary's, the bank's and the talk
// index's locks in turn. Requires: no store lock held.
[[nodiscard]] Status delete_everything(const ImportQueue& queue);

// Records today (local day start .. now) as forgotten and deletes every event
// dated within today's local day, then sends kTimelineForgottenEvent (base/page_events.h), so that
// a list of today's events shown in another window reads them again;
// answers JSON null or the error's own text
// (the store's opening error reads "local store: <cause>"). Only events are
// touched; statements done before a failing one stay done. Takes the timeline
// lock alone.
[[nodiscard]] Result<Json> forget_today(const StoreAccess& store_access);

// Registers the commands forget_today (no arguments, answered on the call) and
// delete_everything (no arguments, on the blocking pool, answers null). Fails
// when a name is already taken.
[[nodiscard]] Status register_delete_everything(CommandTable& table, const ImportQueue& queue);

}  // namespace korvel
