// The korvel executable chooses its mode from the first argument only.
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

const std::string kKorvel = std::string(KORVEL_BIN_DIR) + "/korvel";
// Without a display the desktop mode says so and ends.
constexpr const char* kApp = "The desktop application needs a display, and none could be opened.\n";
// The MCP server on empty input says nothing and ends with status 0.
constexpr const char* kMcp = "";
constexpr const char* kTool = "usage: korvel tool <name> ['<json args>']\n";
constexpr const char* kToolRun = "Korvel's data in ";

TEST(Entry, ModeIsChosenByExactFirstWord) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, kApp},
      {{"mcp"}, kMcp},
      {{"mcp", "extra", "words"}, kMcp},
      {{"tool"}, kTool},
      {{"tool", "search", "{\"query\":\"x\"}", "more"}, kToolRun},
      {{"MCP"}, kApp},
      {{" mcp"}, kApp},
      {{"tools"}, kApp},
      {{"--help"}, kApp},
      {{"\xff"}, kApp},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKorvel};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out =
        run_process(argv, {.deadline = std::chrono::seconds(20),
                           .env = {{"KORVEL_DATA", dir.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}});
    ASSERT_TRUE(out);
    const std::string says = c.says;
    EXPECT_EQ(out->err.substr(0, says.size()), says) << (c.args.empty() ? "" : c.args[0]);
    if (says == kApp || says.empty()) {
      EXPECT_EQ(out->err, says);
    }
    EXPECT_EQ(out->exit_code, says == kMcp ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvel
