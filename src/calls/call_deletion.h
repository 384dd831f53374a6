// Deleting a recorded call: its rows in the timeline database and its files
// in the Recordings folder.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

// Deletes the call's events, tasks, cards, transcript, summary, consent row
// (unless it records an objection) and sessions row in one transaction, and
// after the commit its recording and audio pieces (when the id is a UUID;
// a file that cannot be removed is left). Answers true; "That call was not
// found." when no sessions row had the id (its other rows and files are
// removed all the same); kPoisonedLock or the database's error text, with
// every row and file left as it was. Writes "calls: delete <id>: deleted"
// or "...: no such call" to the launch log.
[[nodiscard]] Result<Json> delete_call(const StoreAccess& store_access, const std::string& id);

}  // namespace korvel
