// Runs a command of a command table (the desktop application's, or a test's
// own) and gives its answer as one short string, so an assertion reads in
// one line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/desktop_part/commands.h"
#include "base/json.h"
#include "sources/import_queue.h"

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

// Every command of the application over a test's own import queue (and the
// store it imports into), registered on first use; reset() when the test
// replaces the queue.
class AppCommands {
 public:
  CommandTable& over(const ImportQueue& imports) {
    if (!table_) {
      table_ = std::make_unique<CommandTable>();
      EXPECT_TRUE(register_all_commands(*table_, imports));
    }
    return *table_;
  }
  void reset() { table_.reset(); }

 private:
  std::unique_ptr<CommandTable> table_;
};

}  // namespace korvel::testing
