// `connect` through the process's command table, with the fake memory
// program on PATH.
#include "sources/connectors.h"

#include <gtest/gtest.h>

#include "history/recall.h"
#include "history/recall_test_hooks.h"
#include "base/data_dir.h"
#include "app/desktop_part/commands.h"
#include "support/fake_memory_program.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMemoryProgram;
using testing::ScopedEnv;
using testing::TempDir;

// HOME and the data folder both point below dir_, so a trial connection meets no real settings and
// whatever it might store would be found there. dir_ has to stay the first member, since the
// others read its path.
class Connect : public ::testing::Test {
 protected:
  // The budget holds for the whole process; without this reset the one second set for the silent
  // program would carry over to later tests.
  void TearDown() override { set_recall_budget_for_tests(std::nullopt); }

  // Folds the three possible outcomes into one text. An error or an answer that is no string gets
  // a prefix, so neither can pass for an expected sentence.
  std::string connect(const char* source) {
    auto answer = command_table().call("connect", Json{{"source", source}}).get();
    if (!answer) return "error: " + answer.error().message;
    return answer->is_string() ? answer->get<std::string>() : "not a string: " + answer->dump();
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  ScopedEnv data_{"KORVEL_DATA", (dir_.path() / "data").c_str()};
};

// A token counts when it is non-empty and valid UTF-8; "\xff" is answered like a missing one.
// Source names are compared exactly and repeated as given, hence the two spaces in front of
// "brenlow".
TEST_F(Connect, NotionAndOtherNames) {
  struct Case {
    const char* source;
    const char* token;
    std::string answer;
  } cases[] = {
      {"notion", "secret-token", "Token found, but Notion sync is not available yet. Add an exported folder."},
      {"notion", "", "Notion sync is not set up. Export docs to a folder and add it here."},
      {"notion", "\xff", "Notion sync is not set up. Export docs to a folder and add it here."},
      {"notion", nullptr, "Notion sync is not set up. Export docs to a folder and add it here."},
      {"Notion", "secret-token", "No connector for Notion"},
      {"", nullptr, "No connector for "},
      {" brenlow", nullptr, "No connector for  brenlow"},
  };
  for (const auto& c : cases) {
    ScopedEnv token("NOTION_TOKEN", c.token);
    EXPECT_EQ(connect(c.source), c.answer) << c.source;
  }
  EXPECT_FALSE(command_table().call("connect", Json{{"source", 1}}).get());
}

TEST_F(Connect, TheMemoryProgram) {
  {
    // dir_ holds no program, so the lookup on PATH must fail. The block ends this setting before
    // the cases below bring their own program.
    ScopedEnv path("PATH", dir_.path().c_str());
    EXPECT_EQ(connect("brenlow"), "Not found. Install brenlow-mcp first.");
  }
  struct Case {
    const char* mode;
    const char* result;
    std::string answer;
  } cases[] = {
      {"normal", nullptr, "Connected. 2 decisions"},
      {"normal", R"({"structuredContent":{"results":[]}})", "Connected. 0 decisions"},
      {"quit", nullptr, "Not connected: initialize: the server stopped talking"},
      {"silent", nullptr, "Not connected: brenlow-mcp did not answer within 1s"},
  };
  for (const auto& c : cases) {
    FakeMemoryProgram program(c.mode);
    ScopedEnv result("FAKE_BRENLOW_RESULT", c.result);
    // Only the silent program waits out its budget, shortened here.
    if (std::string(c.mode) == "silent") set_recall_budget_for_tests(1s);
    EXPECT_EQ(connect("brenlow"), c.answer) << c.mode;
    if (std::string(c.mode) == "normal") {
      EXPECT_NE(program.log().find("\"project\":\"oblen\""), std::string::npos) << c.mode;
    }
    // No process may outlive its case, including the silent one that had to be given up on.
    EXPECT_TRUE(program.alive().empty()) << c.mode;
  }
  // A trial: nothing was stored.
  EXPECT_FALSE(fs::exists(data_dir() / "korvel.sqlite"));
}

}  // namespace
}  // namespace korvel
