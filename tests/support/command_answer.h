// Runs a command of the process-wide command table and gives its answer as
// one short string, so an assertion reads in one line.
#pragma once

#include <string>

#include "base/json.h"
#include "app/commands.h"

namespace korvel::testing {

// The answer's compact JSON, or "error: <text>".
inline std::string command_answer(const std::string& name, Json args = Json::object()) {
  auto result = command_table().call(name, std::move(args)).get();
  return result ? dump_json(*result) : "error: " + result.error().message;
}

}  // namespace korvel::testing
