// The process command table holds every command the pages may call, each
// registered once beside its body. These tests check the table's properties
// (the names themselves are listed once, in the pages' generated contract,
// which page_contract_test.cpp holds against the table).
#include "app/desktop_part/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "contract/page_contract.h"
#include "base/file.h"
#include "local/store.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

namespace fs = std::filesystem;

// The commands the pages' sources name in a call (`call`, `callCommand`,
// `callDirect`, the name as a string literal, perhaps on the next line).
std::set<std::string, std::less<>> commands_the_pages_call() {
  const std::regex named_call(R"(\b(?:call|callCommand|callDirect)(?:<[^>()]*>)?\(\s*"([^"]+)\")");
  std::set<std::string, std::less<>> names;
  const fs::path pages = fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "web/src";
  for (const auto& entry : fs::recursive_directory_iterator(pages)) {
    const std::string file = entry.path().filename().string();
    const bool source = file.ends_with(".ts") || file.ends_with(".tsx");
    if (!entry.is_regular_file() || !source || file.find(".test.") != std::string::npos) continue;
    auto text = read_file(entry.path());
    if (!text) continue;
    for (std::sregex_iterator it(text->begin(), text->end(), named_call), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

// Every name is reachable through the table by itself, with a body, and can be
// written unquoted as a key of the pages' generated contract.
TEST(Commands, EveryNameFindsItsOwnCommand) {
  const auto names = command_table().names();
  ASSERT_FALSE(names.empty());
  const std::regex identifier("[a-z][a-z0-9_]*");
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, identifier)) << name;
    EXPECT_TRUE(command_table().contains(name)) << name;
    auto command = command_table().find(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command->name, name);
    EXPECT_TRUE(command->body) << name << " has no body";
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));  // names() answers them sorted
}

// The pages call only commands the table holds (the pages' compiler checks the
// generated contract; this checks the contract's source, the table).
TEST(Commands, EveryCommandAPageCallsIsInTheTable) {
  const auto called = commands_the_pages_call();
  ASSERT_TRUE(called.contains("account") && called.contains("call_detail")) << "the scan of web/src found no calls";
  for (const auto& name : called) EXPECT_TRUE(command_table().contains(name)) << name << " is called by a page";
}

// Only commands answered on the call may leave the main thread (a task runs
// on the pool anyway), and the set that does is the one their declarations
// give: the shell reads it from the table, and the pages' contract says it.
TEST(Commands, OnlyCommandsAnsweredOnTheCallAreDeclaredOffTheMainThread) {
  std::set<std::string, std::less<>> off_main;
  size_t on_call = 0;
  for (const auto& name : command_table().names()) {
    auto command = command_table().find(name);
    ASSERT_TRUE(command) << name;
    if (command->runs == Runs::kOnCall) ++on_call;
    if (command->thread != Thread::kOffMain) continue;
    EXPECT_EQ(command->runs, Runs::kOnCall) << name << " is a task declared off the main thread";
    off_main.insert(name);
  }
  EXPECT_FALSE(off_main.empty());
  EXPECT_LT(off_main.size(), on_call);  // the others stay on the main thread
  const std::string contract = page_contract(command_table());
  for (const auto& name : command_table().names()) {
    const bool says_off_main = contract.find("  " + name + ": \"call off the main thread\",\n") != std::string::npos;
    EXPECT_EQ(says_off_main, off_main.contains(name)) << name;
  }
}

// Registering every subsystem fills a fresh table with the process table's
// names, none claimed twice (a clash fails the registration); a second round
// adds nothing and is refused.
TEST(Commands, RegisteringEverythingTwiceRefusesEveryName) {
  CommandTable fresh;
  const ImportQueue imports{StoreAccess(std::shared_ptr<Store>())};  // no body runs here
  ASSERT_TRUE(register_all_commands(fresh, imports));
  EXPECT_EQ(fresh.names(), command_table().names());
  EXPECT_FALSE(register_all_commands(fresh, imports));  // every name is taken now
  EXPECT_EQ(fresh.names(), command_table().names());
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
