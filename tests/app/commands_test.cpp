// The process command table holds every command of every subsystem, each
// registered once: a registration function that drops out of the one list in
// app/commands.cpp shows here.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Every command name built so far, sorted. A new command is added here in
// the same change that registers it.
const std::vector<std::string> kEveryCommand = {
    "add_project",         // sources
    "connect_source",      // sources
    "correct",             // text model
    "delete_everything",   // application
    "forget_today",        // maintenance
    "identity_summary",    // identity
    "index_cancel",        // sources
    "index_jobs",          // import queue
    "list_sources",        // maintenance
    "open_call_recording", // maintenance
    "open_settings",       // maintenance
    "panel_snapshot",      // panel
    "promise_add",         // tasks
    "promise_dismiss",     // tasks
    "promise_done",        // tasks
    "promises",            // tasks
    "refresh_source",      // sources
    "remove_source",       // sources
    "rename_source",       // sources
    "scan",                // text model
    "set_keep",            // maintenance
    "source_projects",     // sources
    "sources_list",        // sources
    "stats",               // sources
    "wrong",               // text model
};

TEST(Commands, TheProcessTableHoldsEveryCommandBuilt) {
  EXPECT_EQ(command_table().names(), kEveryCommand);  // names() answers them sorted
}

TEST(Commands, RegisteringEverythingTwiceRefusesEveryName) {
  CommandTable fresh;
  ASSERT_TRUE(register_all_commands(fresh));
  EXPECT_EQ(fresh.names(), kEveryCommand);
  EXPECT_FALSE(register_all_commands(fresh));  // every name is taken now
  EXPECT_EQ(fresh.names(), kEveryCommand);
}

TEST(Commands, AnUnknownNameAnswersNotFound) {
  auto answer = command_table().call("no_such_command").get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Command no_such_command not found");
}

}  // namespace
}  // namespace korvel
