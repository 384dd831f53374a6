// The consent record of a call: when the disclosure was shown, when the user
// marked that the others were told, and when someone objected. One row per
// call id in the consent table; ids are taken as the pages send them and no
// sessions row is needed. Once a row records an objection, shown and told
// never change it again.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

// Each runs one statement, prepared anew, under the timeline lock and answers
// null, or the database's error text, or kPoisonedLock.

// The first call for an id records the disclosure and the time; later ones
// change nothing.
[[nodiscard]] Result<Json> consent_shown(const StoreAccess& store_access, const std::string& id,
                                         const std::string& disclosure);

// Records the first time the others were told (creating a row with only that
// time when there is none); a row with an objection stays as it is.
[[nodiscard]] Result<Json> consent_told(const StoreAccess& store_access, const std::string& id);

// Records the latest objection and clears disclosure, shown and told times.
[[nodiscard]] Result<Json> consent_objected(const StoreAccess& store_access, const std::string& id);

}  // namespace korvel
