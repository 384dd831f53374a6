// Capture diagnostics go to standard error only, never to the launch log.
#pragma once

#include <string_view>

namespace korvel {

// Writes `line` and a line end to standard error in one write; `line`
// carries its own area prefix ("capture: ...").
void capture_diagnostic(std::string_view line);

}  // namespace korvel
