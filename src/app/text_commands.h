// The page commands over the text model: `scan` (known terms in a text),
// `correct` (give a sentence its right kind) and `wrong` (mark a detected
// moment as nothing). Each opens the store first (its error reads "local
// store: <cause>") and answers the error's own text on failure.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "local/bank.h"

namespace korvel {

class CommandTable;
class StoreAccess;

// The entities JSON of the known terms in `text` ([] when none). Takes only
// the dictionary lock.
[[nodiscard]] Result<Json> scan_text(const StoreAccess& store_access, std::string_view text);

// add_example on `store_access`'s store with the store's model: the bank lock
// (embedding inside it), released, then the timeline lock for the insert.
[[nodiscard]] Status add_example(const StoreAccess& store_access, std::string_view text, ExampleKind kind,
                                 Speaker speaker);

// `correct`: adds the example; answers null.
[[nodiscard]] Result<Json> correct_example(const StoreAccess& store_access, std::string_view text, ExampleKind kind,
                                           Speaker speaker);

// `wrong`: reads the event's text and actor under the timeline lock, then
// adds it as an example of kind none, speaker me when the actor is exactly
// "me", them otherwise. An unknown id answers "Query returned no rows" and
// adds nothing. The event itself is not changed. Answers null.
[[nodiscard]] Result<Json> mark_wrong(const StoreAccess& store_access, std::string_view event_id);

// Registers scan, correct and wrong (answered on the calling thread).
[[nodiscard]] Status register_text_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
