// The MCP server's line protocol: JSON-RPC 2.0, one message per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The answer to one input line (its line end already removed), or none when
// the line asks for no answer (blank, a notification, not an object).
// "tools/call" runs the tool through the dispatcher.
std::optional<std::string> mcp_answer_line(std::string_view line);

// Serves standard input to standard output until input ends, a read fails, a
// line is not valid UTF-8 or an answer cannot be written; then returns.
void mcp_serve();

}  // namespace korvel
