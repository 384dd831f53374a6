// The command table's mechanism: name matching, argument reading and its
// error texts, on-call and task commands.
#include "base/command_table.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel {
namespace {

// A table with one command per argument type; each body echoes what it read.
std::unique_ptr<CommandTable> sample_table() {
  auto table = std::make_unique<CommandTable>();
  CommandTable& t = *table;
  // Makes a command body out of a key and a reader. Both are captured by value because the table
  // keeps the body after this function has returned.
  auto echo = [](std::string key, auto read) {
    return [key, read](const CommandArgs& a) -> Result<Json> { return read(a, key); };
  };
  // Turns an empty optional into JSON null, so an argument left out and one sent as null echo the
  // same.
  auto opt = [](auto v) { return v ? Json(*v) : Json(nullptr); };
  // EXPECT is used rather than ASSERT because this function returns a value, and gtest's ASSERT
  // macros return without one.
  EXPECT_TRUE(t.add(
      {"scan", Runs::kOnCall, {{"text", ArgType::kText}}, echo("text", [](const CommandArgs& a, const std::string& k) {
         return Json(a.text(k));
       })}));
  EXPECT_TRUE(t.add({"capture_keep",
                     Runs::kOnCall,
                     {{"keep", ArgType::kFlag}},
                     echo("keep", [](const CommandArgs& a, const std::string& k) { return Json(a.flag(k)); })}));
  // The number is echoed as a floating-point value, which is why sending 12 answers 12.0.
  EXPECT_TRUE(t.add({"field_height",
                     Runs::kOnCall,
                     {{"height", ArgType::kNumber}},
                     echo("height", [](const CommandArgs& a, const std::string& k) { return Json(a.number(k)); })}));
  // One required argument next to two optional ones, echoed in a fixed order so that a case shows
  // which of them were read as absent.
  EXPECT_TRUE(
      t.add({"capture_start",
             Runs::kOnCall,
             {{"share", ArgType::kFlag}, {"keep", ArgType::kOptionalFlag}, {"project", ArgType::kOptionalText}},
             [opt](const CommandArgs& a) -> Result<Json> {
               return Json::array({a.flag("share"), opt(a.optional_flag("keep")), opt(a.optional_text("project"))});
             }}));
  EXPECT_TRUE(t.add(
      {"timeline", Runs::kTask, {{"limit", ArgType::kOptionalCount}}, [opt](const CommandArgs& a) -> Result<Json> {
         return opt(a.optional_count("limit"));
       }}));
  EXPECT_TRUE(t.add({"timeline_query",
                     Runs::kTask,
                     {{"kinds", ArgType::kOptionalTextList}},
                     [opt](const CommandArgs& a) -> Result<Json> { return opt(a.optional_text_list("kinds")); }}));
  // The names listed after kStructured are the accepted choices. `{"me":null}` is read as the
  // plain name "me", while `{"claim":1}` is refused because the value under the name is not null.
  EXPECT_TRUE(t.add({"correct",
                     Runs::kOnCall,
                     {{"text", ArgType::kText},
                      {"kind", ArgType::kStructured, {"question", "claim", "promise", "none"}},
                      {"speaker", ArgType::kStructured, {"me", "them"}}},
                     [](const CommandArgs& a) -> Result<Json> {
                       return Json::array({a.structured("kind"), a.structured("speaker")});
                     }}));
  // Without a list of names a structured argument passes through as sent, whatever its shape; only
  // null is refused, as "expected a value".
  EXPECT_TRUE(t.add({"call_summary_put",
                     Runs::kTask,
                     {{"id", ArgType::kText}, {"lines", ArgType::kStructured}},
                     [](const CommandArgs& a) -> Result<Json> { return a.structured("lines"); }}));
  EXPECT_TRUE(t.add({"ping", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { return Json("pong"); }}));
  // A body can fail in two ways: by returning an error, whose text is answered as it is, or by
  // throwing, as the next command does, which is answered with "internal error: " before the
  // exception's text.
  EXPECT_TRUE(t.add({"fails", Runs::kTask, {}, [](const CommandArgs&) -> Result<Json> { return fail("It broke."); }}));
  EXPECT_TRUE(
      t.add({"throws", Runs::kTask, {}, [](const CommandArgs&) -> Result<Json> { throw std::runtime_error("boom"); }}));
  return table;
}

// Waits for the result, so on-call and task commands can be compared the same way, as one string.
std::string answer(const CommandTable& t, const std::string& name, CommandPayload payload) {
  auto r = t.call(name, std::move(payload)).get();
  return r ? dump_json(*r) : "error: " + r.error().message;
}

TEST(CommandTable, ArgumentsAreReadByKeyAndType) {
  const auto table = sample_table();
  const CommandTable& t = *table;
  // The cases fix the wording as well as the outcome. A required key that is absent and one that
  // is null give different errors, whereas optional arguments take both as null. Keys that were
  // not declared are ignored, and a null payload reads like an object without keys. For a count,
  // -1 is an invalid value but 2.5 an invalid type. A bad list element is reported itself, not the
  // list around it.
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  } cases[] = {
      {"scan", R"({"text":"hi","extra":1})", R"("hi")"},
      {"scan", "{}", "error: invalid args `text` for command `scan`: command scan missing required key text"},
      {"scan", "null", "error: invalid args `text` for command `scan`: command scan missing required key text"},
      {"scan", R"({"text":null})",
       "error: invalid args `text` for command `scan`: invalid type: null, expected a string"},
      {"scan", R"({"text":5})",
       "error: invalid args `text` for command `scan`: invalid type: number 5, expected a string"},
      {"capture_keep", R"({"keep":null})",
       "error: invalid args `keep` for command `capture_keep`: invalid type: null, expected a boolean"},
      {"capture_keep", R"({"keep":"yes"})",
       "error: invalid args `keep` for command `capture_keep`: invalid type: string \"yes\", expected a boolean"},
      {"capture_keep", R"({"keep":{}})",
       "error: invalid args `keep` for command `capture_keep`: invalid type: object, expected a boolean"},
      {"field_height", R"({"height":12})", "12.0"},
      {"field_height", R"({"height":true})",
       "error: invalid args `height` for command `field_height`: invalid type: boolean true, expected a number"},
      {"capture_start", R"({"share":false,"keep":null})", "[false,null,null]"},
      {"capture_start", R"({"share":true,"keep":true,"project":"p"})", R"([true,true,"p"])"},
      {"capture_start", R"({"keep":true})",
       "error: invalid args `share` for command `capture_start`: command capture_start missing required key share"},
      {"capture_start", R"({"share":true,"project":[]})",
       "error: invalid args `project` for command `capture_start`: invalid type: array, expected a string"},
      {"timeline", R"({"limit":7})", "7"},
      {"timeline", R"({"limit":null})", "null"},
      {"timeline", "{}", "null"},
      {"timeline", R"({"limit":-1})",
       "error: invalid args `limit` for command `timeline`: invalid value: number -1, expected a non-negative integer"},
      {"timeline", R"({"limit":2.5})",
       "error: invalid args `limit` for command `timeline`: invalid type: number 2.5, expected a non-negative integer"},
      {"timeline_query", R"({"kinds":["edit","note"]})", R"(["edit","note"])"},
      {"timeline_query", R"({"kinds":null})", "null"},
      {"timeline_query", R"({"kinds":["edit",3]})",
       "error: invalid args `kinds` for command `timeline_query`: invalid type: number 3, expected a string"},
      {"correct", R"({"text":"t","kind":"claim","speaker":{"me":null}})", R"(["claim","me"])"},
      {"correct", R"({"text":"t","kind":"doc","speaker":"me"})",
       "error: invalid args `kind` for command `correct`: unknown variant `doc`, expected one of `question`, "
       "`claim`, `promise`, `none`"},
      {"correct", R"({"text":"t","kind":{"claim":1},"speaker":"me"})",
       "error: invalid args `kind` for command `correct`: invalid type: object, expected one of `question`, "
       "`claim`, `promise`, `none`"},
      {"correct", R"({"text":"t","kind":"none"})",
       "error: invalid args `speaker` for command `correct`: command correct missing required key speaker"},
      {"call_summary_put", R"({"id":"x","lines":[{"a":1}]})", R"([{"a":1}])"},
      {"call_summary_put", R"({"id":"x","lines":null})",
       "error: invalid args `lines` for command `call_summary_put`: invalid type: null, expected a value"},
  };
  // One table serves all the cases: it is called through a const reference and the bodies keep
  // nothing between calls.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(t, c.name, parse_json(c.args).value()), c.answer) << c.name << " " << c.args;
  }
}

TEST(CommandTable, NamesMatchExactly) {
  const auto table = sample_table();
  const CommandTable& t = *table;
  EXPECT_EQ(answer(t, "ping", Json::object()), R"("pong")");
  // These differ from `ping` in case, by a space at either end, by a missing letter, or by being
  // empty; none of them may be matched loosely.
  for (const char* name : {"Ping", "ping ", " ping", "pin", ""}) {
    // For an unknown name `dispatch` returns false and must leave the callback alone, so the
    // caller has to answer. `call` has a future to fill and puts the not-found text there instead.
    EXPECT_FALSE(t.dispatch(name, Json::object(), [](Result<Json>) { FAIL() << "answered an unknown name"; }));
    EXPECT_EQ(answer(t, name, Json::object()), "error: " + command_not_found(name));
  }
  EXPECT_EQ(command_not_found("Ping"), "Command Ping not found");
}

TEST(CommandTable, BytesPayloadIsRefusedWhereAKeyIsRead) {
  const auto table = sample_table();
  const CommandTable& t = *table;
  // A bytes payload has no keys, so the refusal comes when a body asks for one.
  EXPECT_EQ(answer(t, "scan", BytesPayload{"raw"}),
            "error: invalid args `text` for command `scan`: command scan expected a value for key text but the IPC "
            "call used a bytes payload");
  // `ping` reads no argument, so the same payload does it no harm.
  EXPECT_EQ(answer(t, "ping", BytesPayload{"raw"}), R"("pong")");
}

TEST(CommandTable, OnCallAnswersBeforeReturningAndTasksAnswerFromThePool) {
  const auto table = sample_table();
  const CommandTable& t = *table;
  // Stays empty until the callback runs. An empty optional equals no thread id, so the comparison
  // below also fails if `dispatch` returned before answering.
  std::optional<std::thread::id> answered_on;
  EXPECT_TRUE(t.dispatch("ping", Json::object(), [&](Result<Json>) { answered_on = std::this_thread::get_id(); }));
  EXPECT_EQ(answered_on, std::this_thread::get_id());

  // The task's callback runs on another thread; the future both waits for it and carries the
  // thread's id back.
  std::promise<std::thread::id> task_thread;
  // The limit of -1 is refused when the body reads it, so the error too has to arrive through the
  // task's callback.
  EXPECT_TRUE(t.dispatch("timeline", Json{{"limit", -1}},
                         [&](Result<Json>) { task_thread.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(task_thread.get_future().get(), std::this_thread::get_id());  // bad args still answered by the task

  EXPECT_EQ(answer(t, "fails", Json::object()), "error: It broke.");
  EXPECT_EQ(answer(t, "throws", Json::object()), "error: internal error: boom");
  std::vector<std::future<Result<Json>>> many;
  // All eight tasks are started before the first is waited for. Each future belongs to its own
  // call, so the answers line up with `i` in whatever order the tasks finish.
  for (int i = 0; i < 8; ++i) many.push_back(t.call("timeline", Json{{"limit", i}}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(many[i].get().value(), Json(i));
}

TEST(CommandTable, RegistrationRefusesDuplicatesAndEmptyNames) {
  auto table = sample_table();
  CommandTable& t = *table;
  // `sample_table` has already registered `ping`, so this second command of that name must be
  // refused even though its body differs.
  EXPECT_FALSE(t.add({"ping", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { return Json(); }}));
  EXPECT_FALSE(t.add({"", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { return Json(); }}));
}

}  // namespace
}  // namespace korvel
