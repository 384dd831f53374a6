// The two command-line modes of korvel.
#pragma once

#include <string>
#include <vector>

#include "mcp/server.h"

namespace korvel {

// Runs one tool: `args` are the words after "tool". Returns the process exit
// status (0 or 1).
int tool_cli(const std::vector<std::string>& args);

}  // namespace korvel
