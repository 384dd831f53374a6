// Runs a command of a command table (the desktop application's, or a test's
// own) and gives its answer as one short string, so an assertion reads in
// one line.
#pragma once

#include <string>

#include "base/json.h"
#include "app/commands.h"

namespace korvel::testing {

// The answer's compact JSON, or "error: <text>".
inline std::string command_answer(CommandTable& table, const std::string& name, Json args = Json::object()) {
  auto result = table.call(name, std::move(args)).get();
  return result ? dump_json(*result) : "error: " + result.error().message;
}

// command_answer on the desktop application's table, for commands that need
// no store.
inline std::string command_answer(const std::string& name, Json args = Json::object()) {
  return command_answer(command_table(), name, std::move(args));
}

}  // namespace korvel::testing
