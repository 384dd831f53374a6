// The MCP server's line protocol: JSON-RPC 2.0, one message per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class StoreAccess;

// The longest message the server reads: 64 MiB, its line end not counted. A
// longer line is read through without being kept (never more than this much
// of it is held) and answered as one that does not parse.
inline constexpr std::size_t kMaxMcpMessageBytes = std::size_t{64} << 20;

// The answer to one input line (its line end already removed), or none when
// the line asks for no answer (blank, a notification, not an object). A line
// that is not one JSON text, a byte-order mark before it included, answers
// the parse error (-32700, id null).
// "tools/call" runs the tool through the dispatcher over `store_access`.
std::optional<std::string> mcp_answer_line(const StoreAccess& store_access, std::string_view line);

// Serves standard input to standard output until input ends, a read fails, a
// line is not valid UTF-8 (a line too long included) or an answer cannot be
// written; then returns. The tools read `store_access`'s store.
void mcp_serve(const StoreAccess& store_access);

}  // namespace korvel
