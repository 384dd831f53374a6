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
    "account",               // service
    "add_project",           // sources
    "api_token",             // service
    "api_url",               // service
    "ask_sources",           // search
    "auth_email_start",      // sign-in
    "auth_email_verify",     // sign-in
    "auth_google",           // sign-in
    "auth_sign_out",         // sign-in
    "auth_status",           // sign-in
    "call_detail",           // call list
    "calls_list",            // call list
    "capture_ask",           // capture
    "capture_counts",        // capture
    "capture_permissions",   // capture
    "connect",               // connectors
    "connect_source",        // sources
    "correct",               // text model
    "crash_reports_setting", // problem reports
    "delete_everything",     // application
    "field_height",          // quick-ask panel
    "field_hotkey",          // quick-ask panel
    "field_toggle",          // quick-ask panel
    "forget_today",          // maintenance
    "grep_sources",          // search
    "identity_summary",      // identity
    "index_cancel",          // sources
    "index_jobs",            // import queue
    "list_sources",          // maintenance
    "open_call_recording",   // maintenance
    "open_settings",         // maintenance
    "panel_snapshot",        // panel
    "promise_add",           // tasks
    "promise_dismiss",       // tasks
    "promise_done",          // tasks
    "promises",              // tasks
    "read_source",           // search
    "refresh_source",        // sources
    "remove_source",         // sources
    "rename_source",         // sources
    "report_error",          // problem reports
    "reports_start",         // problem reports
    "scan",                  // text model
    "search_sessions",       // session search
    "set_crash_reports",     // problem reports
    "set_keep",              // maintenance
    "set_voice",             // voice input
    "set_voice_name",        // voice input
    "source_projects",       // sources
    "sources_list",          // sources
    "stats",                 // sources
    "timeline",              // search
    "timeline_query",        // search
    "voice_name",            // voice input
    "voice_setting",         // voice input
    "voice_start",           // voice input
    "voice_stop",            // voice input
    "wrong",                 // text model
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
