// Delete everything: wipes what the application has learned and recorded on
// this machine (every source in the index, the sources' custom names in
// names.json, the whole timeline, the user's own examples, the call
// recordings and the coding-agent conversation index), keeping the data
// directory, the database files and their tables, the forgotten ranges,
// identity.json, settings, markers, the launch log and the cached model.
#pragma once

#include "base/result.h"

namespace korvel {

class CommandTable;

// Runs the wipe, in order: cancels every import job and waits for a running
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
[[nodiscard]] Status delete_everything();

// Registers the command delete_everything (no arguments, on the blocking
// pool, answers null).
[[nodiscard]] Status register_delete_everything(CommandTable& table);

}  // namespace korvel
