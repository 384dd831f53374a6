// The desktop application and its data folder, through the built executable:
// a start-up that waits for a store it could not open at first, and one
// writer per data folder even across logins with their own session buses.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "shell/desktop_session.h"
#include "shell/loopback_hub.h"
#include "shell/probe.h"
#include "shell/x11_windows.h"
#include "support/eventually.h"
#include "support/binaries.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ProbeLine;

using testing::kKorvel;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::function<bool(const ProbeLine&)> has(const std::string& key) {
  return [key](const ProbeLine& l) { return l.message.is_object() && l.message.contains(key); };
}

constexpr const char* kDialogTitle = "Korvel could not start";

// Runs korvel on `desktop` until it ends; once its start-failure dialog is
// shown, closes it as a user would. The dialog not showing is a failure.
Result<ProcessOutput> start_failure(const testing::DesktopSession& desktop,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  auto run = std::async(std::launch::async,
                        [&] { return run_process({kKorvel}, {.deadline = std::chrono::seconds(90), .env = env}); });
  testing::X11Windows windows(desktop.display());
  Window dialog = 0;
  const bool shown = windows.open() && testing::X11Windows::eventually(
                                           [&] {
                                             dialog = windows.find(kDialogTitle);
                                             return windows.shown(dialog);
                                           },
                                           std::chrono::seconds(60));
  if (shown) windows.request_close(dialog);
  auto ended = run.get();
  if (!shown) return fail("no dialog titled \"" + std::string(kDialogTitle) + "\" was shown");
  return ended;
}

TEST(DataFolder, AStoreThatOpensLaterInTheSessionStillGetsItsStartUp) {
  testing::DesktopSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  testing::TempDir dir;
  testing::LoopbackHub hub(dir / "hub");
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  // The hub out of reach for the model, as a first start without network.
  const fs::path model = testing::LoopbackHub::model_dir(dir / "hub");
  fs::rename(model, dir / "model-away");

  auto env = desktop.env();
  const auto folders = testing::app_folders(dir.path());
  env.insert(env.end(), folders.begin(), folders.end());
  env.insert(env.end(), {{"KORVEL_MODEL_HUB_URL", hub.url()},
                         {"KORVEL_API_URL", "http://127.0.0.1:9"},
                         {"KORVEL_PAGE_PROBE", (dir / "probe.js").string()}});
  // The page asks for something of the store until it gets it.
  testing::write_file(dir / "probe.js", testing::probe_script(R"JS(
  if (page !== "index.html") return;
  let failures = 0;
  const ask = () => send({ kind: "command", command: "list_sources", args: {} }).then((r) => {
    if ("ok" in r) return post({ opened: r.ok });
    if (++failures === 3) post({ failing: r.err });
    setTimeout(ask, 200);
  });
  ask();
)JS"));
  testing::RunningKorvel app(env);
  ASSERT_TRUE(app.started()) << app.error();

  auto failing = app.wait_for(has("failing"), std::chrono::seconds(120));
  ASSERT_TRUE(failing) << app.errors();
  // The page is told what to mend; the launch log keeps the fetch's own words.
  EXPECT_EQ(failing->message["failing"].get<std::string>(),
            "local store: Korvel needs to download its language model once and could not reach it. Check the "
            "internet connection, then try again.");

  fs::rename(dir / "model-away", model);  // the network is back
  auto opened = app.wait_for(has("opened"), std::chrono::seconds(240));
  ASSERT_TRUE(opened) << app.errors();

  // The start-up thread goes on with the store the page opened: its one-time
  // re-reads and its first refresh pass run in this same session.
  const fs::path log_file = dir / "data" / "launch.log";
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(log_file).find("sources: commit authors read again") != std::string::npos; },
      std::chrono::seconds(120)))
      << testing::read_file(log_file);
  const std::string log = testing::read_file(log_file);
  EXPECT_NE(log.find("store ready in "), std::string::npos) << log;
  EXPECT_EQ(count(log, "local store: model download: "), 1u) << "one line for the run of equal failures:\n" << log;
  EXPECT_EQ(count(log, "local store: the failure above came "), 1u) << "and one with their count:\n" << log;
}

TEST(DataFolder, ASecondLoginIsTurnedAwayWhileTheToolsStillRead) {
  testing::DesktopSession first_login;
  testing::DesktopSession second_login;
  ASSERT_TRUE(first_login.ready()) << first_login.error();
  ASSERT_TRUE(second_login.ready()) << second_login.error();
  testing::TempDir dir;
  auto folders = testing::app_folders(dir.path());
  folders.insert(folders.end(),
                 {{"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"}, {"KORVEL_API_URL", "http://127.0.0.1:9"}});
  testing::write_file(dir / "probe.js", testing::probe_script(""));

  auto first_env = first_login.env();
  first_env.insert(first_env.end(), folders.begin(), folders.end());
  first_env.emplace_back("KORVEL_PAGE_PROBE", (dir / "probe.js").string());
  testing::RunningKorvel first(first_env);
  ASSERT_TRUE(first.started()) << first.error();
  ASSERT_TRUE(first.wait_for([](const ProbeLine& l) { return l.window == "panel"; })) << first.errors();

  // The same user on another session bus: the bus name does not see the
  // first copy, the data folder does.
  auto second_env = second_login.env();
  second_env.insert(second_env.end(), folders.begin(), folders.end());
  auto second = start_failure(second_login, second_env);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->timed_out) << "the second copy ran on beside the first";
  EXPECT_EQ(second->exit_code, 1);
  const std::string data = (dir / "data").string();
  EXPECT_NE(second->err.find("korvel: Korvel is already running on " + data + " (process " +
                             std::to_string(first.pid()) + "), perhaps in another login. Quit it there first.\n"),
            std::string::npos)
      << second->err;
  EXPECT_TRUE(first.alive());

  // The read-only readers work beside the running application.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "data" / "index.sqlite"); }))
      << "the application made its databases";
  auto tool = run_process({kKorvel, "tool", "timeline", "{}"}, {.deadline = std::chrono::seconds(60), .env = folders});
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->exit_code, 0) << tool->err;
  auto mcp = run_process(
      {kKorvel, "mcp"},
      {.input =
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
           "\n"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"timeline","arguments":{}}})"
           "\n",
       .deadline = std::chrono::seconds(60),
       .env = folders});
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->exit_code, 0) << mcp->err;
  EXPECT_NE(mcp->out.find(R"("id":2)"), std::string::npos) << mcp->out;
  EXPECT_EQ(mcp->out.find("could not be read"), std::string::npos) << mcp->out;
  EXPECT_TRUE(first.alive());
}

// A data folder that cannot be written: the reason is shown on the display
// (a start from the desktop's menu has no standard error to read), and
// standard error and the exit status still say it for a start from a shell.
TEST(DataFolder, AFolderThatCannotBeWrittenIsExplainedOnTheDisplay) {
  testing::DesktopSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  testing::TempDir dir;
  testing::write_file(dir / "taken", "a file where the data folder should go");
  const std::string data = (dir / "taken" / "korvel").string();
  auto env = desktop.env();
  for (const auto& [name, value] : testing::app_folders(dir.path())) {
    if (name != "KORVEL_DATA") env.emplace_back(name, value);
  }
  env.insert(env.end(), {{"KORVEL_DATA", data},
                         {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"},
                         {"KORVEL_API_URL", "http://127.0.0.1:9"}});

  auto ended = start_failure(desktop, env);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->exit_code, 1);
  EXPECT_NE(ended->err.find("korvel: Korvel cannot keep its data in " + data + " (" + data +
                            "/korvel.lock: Not a directory). Make sure that folder can be written, then start "
                            "Korvel again.\n"),
            std::string::npos)
      << ended->err;
}

}  // namespace
}  // namespace korvel
