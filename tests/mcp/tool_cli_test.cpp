// The tool command line as a shell runs it.
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/temp_dir.h"
#include "support/binaries.h"

namespace korvel {
namespace {

using testing::kKorvel;

// Each row runs the built executable in a process of its own, on a data folder the test does not
// create, and expects status 1, nothing on standard output and a message on standard error that
// ends in a line feed.
TEST(ToolCli, UsageArgumentsAndStoreErrors) {
  testing::TempDir dir;
  const std::string data = (dir.path() / "data").string();
  const std::string store_sentence = "Korvel's data in " + data + " could not be read: ";
  struct Case {
    std::vector<std::string> args;
    std::string err_starts;
  } cases[] = {
      {{},
       "usage: korvel tool <name> ['<json args>']\n"
       "tools: search, grep, sessions, read_file, timeline, tasks, calls, call, where_was_i\n"},
      {{"search", "{"}, "arguments are not JSON: "},
      {{"calls"}, store_sentence},
      {{"nothing", "{}", "more"}, store_sentence},
  };
  // The rows also pin the order of the checks: `{` fails as JSON although the store is missing
  // too, while the unknown name `nothing` gets the store sentence, so the store is opened before
  // the name is looked up.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKorvel, "tool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = run_process(argv, {.deadline = std::chrono::seconds(60), .env = {{"KORVEL_DATA", data}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->out, "");
    EXPECT_EQ(out->err.substr(0, c.err_starts.size()), c.err_starts) << out->err;
    EXPECT_EQ(out->err.back(), '\n');
  }
}

}  // namespace
}  // namespace korvel
