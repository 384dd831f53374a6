// The korvel executable chooses its mode from the first argument only.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/file.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/binaries.h"

namespace korvel {
namespace {

using testing::kKorvel;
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

// What only the desktop, a model run or a service request uses: the
// desktop's toolkit, web engine, X11 and sound libraries; ONNX Runtime;
// libcurl and the libraries only it brings.
const std::regex kNotForEveryStart(
    R"(\blib(gtk|gdk|webkit|javascriptcore|soup|X11|Xext|xcb|pulse|turbojpeg|gst|av|onnxruntime|curl|nghttp2|ssh2|)"
    R"(rtmp|gssapi_krb5|ldap|gnutls)[-_.0-9a-z]*\.so)");

// The command-line modes map only what they use: a running MCP server, once
// it has answered initialize, ping and tools/list, has none of the desktop's
// libraries mapped, nor the model runner's or the HTTP client's.
TEST(Entry, CommandLineModesMapNoDesktopLibrary) {
  testing::TempDir dir;
  auto child = spawn_child({kKorvel, "mcp"}, {.env = {{"KORVEL_DATA", dir.path().string()}}});
  ASSERT_TRUE(child) << child.error().message;
  const std::string requests = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                               "\n";
  ASSERT_EQ(::write(child->stdin_fd(), requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string answers;
  while (std::count(answers.begin(), answers.end(), '\n') < 3) {
    pollfd ready{child->stdout_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "no answer to " << answers;  // patience for a loaded machine
    char chunk[4096];
    const ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
    ASSERT_GT(n, 0) << "the server ended before answering";
    answers.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 3) << answers;
  EXPECT_EQ(answers.find("\"error\""), std::string::npos) << answers;
  EXPECT_NE(answers.find("\"tools\""), std::string::npos) << answers;
  auto maps = read_file("/proc/" + std::to_string(child->pid()) + "/maps");
  ASSERT_TRUE(maps) << maps.error().message;
  std::set<std::string> mapped;
  for (std::sregex_iterator it(maps->begin(), maps->end(), kNotForEveryStart), end; it != end; ++it)
    mapped.insert(it->str());
  EXPECT_TRUE(mapped.empty()) << "mapped by `korvel mcp`: " << ::testing::PrintToString(mapped);
  child->close_stdin();
  child->wait(std::chrono::seconds(60));
}

}  // namespace
}  // namespace korvel
