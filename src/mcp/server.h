// The MCP server's line protocol: JSON-RPC 2.0, one message per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class StoreAccess;

// The answer to one input line (its line end already removed), or none when
// the line asks for no answer (blank, a notification, not an object).
// "tools/call" runs the tool through the dispatcher over `store_access`.
std::optional<std::string> mcp_answer_line(const StoreAccess& store_access, std::string_view line);

// Serves standard input to standard output until input ends, a read fails, a
// line is not valid UTF-8 or an answer cannot be written; then returns. The
// tools read `store_access`'s store.
void mcp_serve(const StoreAccess& store_access);

}  // namespace korvel
