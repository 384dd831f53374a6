// The process command table holds every command the pages may call, each
// registered once beside its body; page_contract_test.cpp holds their
// arguments and run modes against the pages' generated contract.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

// The 82 names of the page command interface, sorted.
const std::vector<std::string> kEveryCommand = {
    "account",
    "add_project",
    "api_token",
    "api_url",
    "ask_sources",
    "auth_browser_cancel",
    "auth_email_start",
    "auth_email_verify",
    "auth_google",
    "auth_sign_out",
    "auth_status",
    "call_audio",
    "call_detail",
    "call_language",
    "call_summary_get",
    "call_summary_put",
    "call_title_put",
    "call_transcript_replace",
    "calls_list",
    "capture_ask",
    "capture_choose",
    "capture_counts",
    "capture_keep",
    "capture_permissions",
    "capture_share",
    "capture_source",
    "capture_start",
    "capture_stop",
    "capture_watch_available",
    "connect",
    "connect_source",
    "consent_objected",
    "consent_shown",
    "consent_told",
    "correct",
    "crash_reports_setting",
    "delete_call",
    "delete_everything",
    "field_height",
    "field_hotkey",
    "field_toggle",
    "forget_today",
    "grep_sources",
    "identity_summary",
    "index_cancel",
    "index_jobs",
    "list_sources",
    "notes_access",
    "open_call_recording",
    "open_settings",
    "panel_snapshot",
    "ping",
    "promise_add",
    "promise_dismiss",
    "promise_done",
    "promises",
    "read_source",
    "refresh_source",
    "remove_source",
    "rename_source",
    "report_error",
    "reports_start",
    "scan",
    "search_sessions",
    "session_connected",
    "session_send",
    "set_call_language",
    "set_crash_reports",
    "set_keep",
    "set_voice",
    "set_voice_name",
    "source_projects",
    "sources_list",
    "stats",
    "timeline",
    "timeline_query",
    "transcribe_piece",
    "voice_name",
    "voice_setting",
    "voice_start",
    "voice_stop",
    "wrong",
};

TEST(Commands, TheProcessTableHoldsTheEightyTwoNames) {
  ASSERT_EQ(kEveryCommand.size(), 82u);
  EXPECT_EQ(command_table().names(), kEveryCommand);  // names() answers them sorted
}

TEST(Commands, ThirtyNineAreAnsweredOnTheCallAndOnlyThoseThatWaitLeaveTheMainThread) {
  size_t on_call = 0;
  std::set<std::string, std::less<>> off_main;
  for (const auto& name : command_table().names()) {
    auto command = command_table().find(name);
    ASSERT_TRUE(command) << name;
    if (command->runs == Runs::kOnCall) ++on_call;
    if (command->thread == Thread::kOffMain) off_main.insert(name);
  }
  EXPECT_EQ(on_call, 39u);  // and 43 tasks
  EXPECT_EQ(off_main, (std::set<std::string, std::less<>>{"capture_keep", "capture_start", "capture_stop",
                                                          "connect_source", "open_call_recording", "open_settings"}));
}

TEST(Commands, RegisteringEverythingTwiceRefusesEveryName) {
  CommandTable fresh;
  const ImportQueue imports{StoreAccess(std::shared_ptr<Store>())};  // no body runs here
  ASSERT_TRUE(register_all_commands(fresh, imports));
  EXPECT_EQ(fresh.names(), kEveryCommand);
  EXPECT_FALSE(register_all_commands(fresh, imports));  // every name is taken now
  EXPECT_EQ(fresh.names(), kEveryCommand);
}

// Answers and error frames the page sees; none of these reaches a body that
// changes anything.
TEST(Commands, NamesArgumentsAndErrorFrames) {
  struct Case {
    std::string name;
    Json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ping", Json::object(), "\"pong\""},
      {"ping", Json{{"anything", 1}}, "\"pong\""},
      {"notes_access", Json::object(), "\"unused\""},
      {"Ping", Json::object(), "error: Command Ping not found"},
      {"ping ", Json::object(), "error: Command ping  not found"},
      {"scan", Json::object(), "error: invalid args `text` for command `scan`: command scan missing required key text"},
      {"capture_share", Json::object(),
       "error: invalid args `on` for command `capture_share`: command capture_share missing required key on"},
      {"capture_keep", Json{{"keep", nullptr}},
       "error: invalid args `keep` for command `capture_keep`: invalid type: null, expected a boolean"},
      {"session_send", Json{{"msg", 3}},
       "error: invalid args `msg` for command `session_send`: invalid type: number 3, expected a string"},
      {"field_height", Json{{"height", "tall"}},
       "error: invalid args `height` for command `field_height`: invalid type: string \"tall\", expected a number"},
      {"timeline", Json{{"limit", -1}},
       "error: invalid args `limit` for command `timeline`: invalid value: number -1, expected a non-negative integer"},
      {"timeline_query", Json{{"kinds", Json::array({"edit", 3})}},
       "error: invalid args `kinds` for command `timeline_query`: invalid type: number 3, expected a string"},
      {"correct", Json{{"text", "x"}, {"kind", "maybe"}, {"speaker", "me"}},
       "error: invalid args `kind` for command `correct`: unknown variant `maybe`, expected one of `question`, "
       "`claim`, `promise`, `none`"},
      {"call_summary_put", Json{{"id", "x"}},
       "error: invalid args `lines` for command `call_summary_put`: command call_summary_put missing required key "
       "lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_answer(c.name, c.args), c.answer) << c.name << " " << dump_json(c.args);
}

}  // namespace
}  // namespace korvel
