/*
 * Tries a named outside source and answers with a sentence for the user. connect_answer holds the
 * cases, and the registered command wraps its text as JSON, turning a standard exception into an
 * ordinary answer as well.
 */
#include "sources/connectors.h"

#include <fmt/format.h>

#include <exception>

#include <cstdlib>
#include <string_view>

#include "base/command_table.h"
#include "base/text.h"
#include "history/memory_client.h"
#include "history/recall.h"

namespace korvel {
namespace {

// Set, not empty, and valid UTF-8.
bool valid_unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return false;
  std::string_view text(value);
  // lossy_utf8 replaces invalid bytes, so the text comes back equal only when it was valid
  // already.
  return lossy_utf8(text) == text;
}

}  // namespace

std::string connect_answer(const std::string& source) {
  if (source == kMemoryConnector) {
    // Asked before the recall so that a missing program gets the install hint and not a recall
    // error.
    if (!find_memory_program()) return fmt::format("Not found. Install {} first.", kMemoryProgram);
    const RecallOutcome outcome = recall_decisions("oblen");
    // a recall that failed is no connection, whatever the count would say
    if (outcome.failure) return fmt::format("Not connected: {}", *outcome.failure);
    return fmt::format("Connected. {} decisions", outcome.events.size());
  }
  if (source == "notion") {
    // An empty or malformed token counts as not set and falls through to the second answer.
    if (valid_unicode_env("NOTION_TOKEN")) {
      return "Token found, but Notion sync is not available yet. Add an exported folder.";
    }
    return "Notion sync is not set up. Export docs to a folder and add it here.";
  }
  return fmt::format("No connector for {}", source);
}

Status register_connector_commands(CommandTable& table) {
  return table.add(Command{.name = "connect",
                           .runs = Runs::kTask,
                           .args = {{"source", ArgType::kText, {}}},
                           .body = [](const CommandArgs& args) -> Result<Json> {
                             try {
                               return Json(connect_answer(args.text("source")));
                             } catch (const std::exception& e) {
                               // The caller gets a successful Result here too, so only the wording
                               // tells this outcome from a finished one.
                               return Json(fmt::format("Did not finish ({})", e.what()));
                             }
                           }});
}

}  // namespace korvel
