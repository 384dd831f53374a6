// The pages' own tests, run as real child processes from web/: the logic tests
// (Vitest) and the browser tests of the built pages (playwright-core driving
// Debian's chromium against a loopback server with the stand-in bridge).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
  env.emplace_back("CI", "1");           // plain output, no watch mode
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("NO_AT_BRIDGE", "1"); // chromium must not start accessibility buses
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

// One test per browser-test file, so each has the whole time budget of a test.
std::vector<std::string> browser_specs() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(web_dir() / "tests"))
    if (entry.path().filename().string().ends_with(".spec.ts")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BrowserSpec : public ::testing::TestWithParam<std::string> {};

TEST_P(BrowserSpec, Passes) {
  ASSERT_TRUE(fs::exists(web_dir() / "node_modules")) << "the pages' packages are not installed (tools/setup.sh)";
  fs::path screens = fs::current_path() / "page-screens";
  ProcessOutput out = run_in_web({"npx", "vitest", "run", "--config", "tests/vitest.config.ts", "tests/" + GetParam()},
                                 {{"KORVEL_WEB_DIST", built_pages()}, {"KORVEL_SCREEN_DIR", screens.string()}});
  EXPECT_TRUE(out.ok()) << out.out << out.err;
}

INSTANTIATE_TEST_SUITE_P(Pages, BrowserSpec, ::testing::ValuesIn(browser_specs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace korvel
