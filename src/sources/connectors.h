// The connectors: the commands `connect` (a task) and `connect_source` (its
// twin answered on the calling path, source_commands.h) try one outside
// source Korvel can draw on besides folders and answer one sentence for the
// user. "brenlow" is the memory program brenlow-mcp (a trial recall whose
// decisions are counted and dropped); "notion" only says what to do instead.
#pragma once

#include <string>

#include "base/result.h"

namespace korvel {

class CommandTable;

// The answer of `connect` and `connect_source` for `source` (compared exactly):
// - "brenlow": "Not found. Install brenlow-mcp first." when the program is
//   not on PATH; "Connected. <n> decisions" when it answered a trial recall
//   for "oblen" (0 included); "Not connected: <reason>" when the recall failed
//   or ran past its budget (25 s). Writes nothing to the stores.
// - "notion": whether NOTION_TOKEN is set (its value is never used or shown).
// - anything else: "No connector for <source>".
// Never fails. Blocks for as long as the recall waits.
std::string connect_answer(const std::string& source);

// Registers `connect` (argument source, text; runs on the blocking pool;
// every outcome, a failure of the work included, answered as a JSON string).
[[nodiscard]] Status register_connector_commands(CommandTable& table);

}  // namespace korvel
