#include "sources/connectors.h"

#include <fmt/format.h>

#include <exception>

#include "history/recall.h"
#include "base/command_table.h"
#include "sources/source_commands.h"

namespace korvel {

std::string connect_answer(const std::string& source) {
  // The notion connector and unknown names answer as the ingestion side's
  // connect_source does; only the memory program's trial differs.
  if (source != "brenlow") return connect_source(source);
  if (!find_memory_program()) return fmt::format("Not found. Install {} first.", kMemoryProgram);
  const RecallOutcome outcome = recall_decisions("oblen");
  if (outcome.failure) return fmt::format("Not connected: {}", *outcome.failure);
  return fmt::format("Connected. {} decisions", outcome.events.size());
}

Status register_connector_commands(CommandTable& table) {
  return table.add(
      Command{"connect", Runs::kTask, {{"source", ArgType::kText, {}}}, [](const CommandArgs& args) -> Result<Json> {
                try {
                  return Json(connect_answer(args.text("source")));
                } catch (const std::exception& e) {
                  return Json(fmt::format("Did not finish ({})", e.what()));
                }
              }});
}

}  // namespace korvel
