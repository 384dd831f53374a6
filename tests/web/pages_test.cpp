// The pages' own tests, run as real child processes from web/: the logic tests
// (Vitest) and the browser tests of the built pages (playwright-core driving
// Debian's chromium against a loopback server with the stand-in bridge).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

fs::path web_dir() { return fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "web"; }

// The build's pages when the build made them (web_pages); otherwise the browser
// tests build the pages into a temp folder themselves.
std::string built_pages() {
  fs::path build = fs::path(KORVEL_BIN_DIR).parent_path();
  if (fs::exists(build / "web-dist.stamp") && fs::exists(build / "web-dist" / "field.html"))
    return (build / "web-dist").string();
  return "";
}

ProcessOutput run_in_web(const std::vector<std::string>& argv,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions options;
  options.cwd = web_dir().string();
  options.deadline = std::chrono::minutes(4);
  env.emplace_back("CI", "1");  // plain output, no watch mode
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("NO_AT_BRIDGE", "1");  // chromium must not start accessibility buses
  options.env = std::move(env);
  auto out = run_process(argv, options);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : ProcessOutput{};
}

TEST(Pages, LogicTestsPass) {
  ASSERT_TRUE(fs::exists(web_dir() / "node_modules")) << "the pages' packages are not installed (tools/setup.sh)";
  ProcessOutput out = run_in_web({"npx", "vitest", "run"});
  EXPECT_TRUE(out.ok()) << out.out << out.err;
}

// The browser-test files are split into shards (by file), so each test has its
// own time budget; a new page-test file joins a shard without a rebuild.
constexpr int kShards = 3;

class BrowserShard : public ::testing::TestWithParam<int> {};

TEST_P(BrowserShard, Passes) {
  ASSERT_TRUE(fs::exists(web_dir() / "node_modules")) << "the pages' packages are not installed (tools/setup.sh)";
  fs::path screens = fs::current_path() / "page-screens";
  std::string shard = "--shard=" + std::to_string(GetParam()) + "/" + std::to_string(kShards);
  ProcessOutput out =
      run_in_web({"npx", "vitest", "run", "--config", "tests/vitest.config.ts", shard, "--passWithNoTests"},
                 {{"KORVEL_WEB_DIST", built_pages()}, {"KORVEL_SCREEN_DIR", screens.string()}});
  EXPECT_TRUE(out.ok()) << out.out << out.err;
}

INSTANTIATE_TEST_SUITE_P(Pages, BrowserShard, ::testing::Range(1, kShards + 1));

}  // namespace
}  // namespace korvel
