// The process command table holds every command the pages may call, each
// registered once, with the arguments and the run mode of the one command
// list; names whose body is not built yet answer the placeholder.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_list.h"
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

TEST(Commands, EveryRegisteredCommandReadsTheListedArgumentsAndRunsAsListed) {
  ASSERT_EQ(command_list().size(), 82u);
  size_t on_call = 0;
  for (const Command& listed : command_list()) {
    auto registered = command_table().find(listed.name);
    ASSERT_TRUE(registered) << listed.name;
    EXPECT_EQ(registered->runs, listed.runs) << listed.name;
    ASSERT_EQ(registered->args.size(), listed.args.size()) << listed.name;
    for (size_t i = 0; i < listed.args.size(); ++i) {
      EXPECT_EQ(registered->args[i].key, listed.args[i].key) << listed.name;
      EXPECT_EQ(registered->args[i].type, listed.args[i].type) << listed.name << " " << listed.args[i].key;
      EXPECT_EQ(registered->args[i].variants, listed.args[i].variants) << listed.name << " " << listed.args[i].key;
    }
    if (listed.runs == Runs::kOnCall) ++on_call;
  }
  EXPECT_EQ(on_call, 39u);  // and 43 tasks
}

TEST(Commands, RegisteringEverythingTwiceRefusesEveryName) {
  CommandTable fresh;
  ASSERT_TRUE(register_all_commands(fresh));
  EXPECT_EQ(fresh.names(), kEveryCommand);
  EXPECT_FALSE(register_all_commands(fresh));  // every name is taken now
  EXPECT_EQ(fresh.names(), kEveryCommand);
}

TEST(Commands, APlaceholderTakesNoNameARealBodyHolds) {
  CommandTable table;
  ASSERT_TRUE(
      table.add(Command{"ping", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { return Json(1); }}));
  ASSERT_TRUE(add_placeholders(table));
  EXPECT_EQ(table.names().size(), 82u);
  EXPECT_EQ(dump_json(*table.call("ping").get()), "1");
  auto placeholder = table.call("capture_share", Json{{"on", true}}).get();
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().message, kNotAvailableYet);
  // a placeholder reads its arguments first, as the real body's command would
  EXPECT_EQ(table.call("capture_share").get().error().message,
            "invalid args `on` for command `capture_share`: command capture_share missing required key on");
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
