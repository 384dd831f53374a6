// The two command-line modes of korvel.
#pragma once

#include <string>
#include <vector>

namespace korvel {

// Serves the MCP protocol on standard input and output until input ends.
void mcp_serve();

// Runs one tool: `args` are the words after "tool". Returns the process exit
// status (0 or 1).
int tool_cli(const std::vector<std::string>& args);

}  // namespace korvel
