// The run modes of korvel, chosen by the first command-line word: none (or
// an unknown word) starts the desktop application, "mcp" serves MCP on
// standard input and output, "tool" runs one tool.
#pragma once

#include <string>
#include <vector>

namespace korvel {

// Runs the mode `args` (the words after the program name) choose. Answers the
// exit status of the "mcp" mode; the desktop application and "tool" end the
// process themselves.
int run_mode(const std::vector<std::string>& args);

}  // namespace korvel
