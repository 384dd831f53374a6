// The two command-line modes of korvel.
#pragma once

#include <string>
#include <vector>

#include "mcp/server.h"

namespace korvel {

// Runs one tool over `store_access`'s store: `args` are the words after
// "tool". Returns the process exit status (0 or 1).
int tool_cli(const StoreAccess& store_access, const std::vector<std::string>& args);

}  // namespace korvel
