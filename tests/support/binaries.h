// Where this build put the programs the tests run.
#pragma once

#include <string>

namespace korvel::testing {

// The korvel executable.
inline const std::string kKorvel = std::string(KORVEL_BIN_DIR) + "/korvel";

}  // namespace korvel::testing
