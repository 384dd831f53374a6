// The main job as a user does it: the desktop application (its model fetched
// from a loopback hub) is given a folder from its page, indexes it while the
// pages watch the progress, and then the tool command line and the MCP server
// of a second process find what is in that folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/desktop_session.h"
#include "shell/loopback_hub.h"
#include "shell/probe.h"
#include "support/binaries.h"

namespace korvel {
namespace {

using testing::ProbeLine;

using testing::kKorvel;
constexpr const char* kIdentifier = "Zorblaxquant";

// A plain folder of a dozen files; one of them holds the identifier.
void write_project(const std::filesystem::path& folder) {
  testing::write_file(folder / "quant.py", std::string("def ") + kIdentifier +
                                               "(values):\n    \"\"\"Scales the readings.\"\"\"\n"
                                               "    return [v * 2 for v in values]\n");
  for (int i = 0; i < 12; ++i) {
    testing::write_file(folder / ("notes" + std::to_string(i) + ".md"),
                        "# Notes " + std::to_string(i) + "\n\nThe meeting moved to Thursday; bring the plan " +
                            std::to_string(i) + ".\n");
  }
}

TEST(EndToEnd, APageAddsAFolderAndTheToolsFindWhatIsInIt) {
  testing::DesktopSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  testing::TempDir dir;
  const auto project = dir / "project";
  write_project(project);

  // The hub serves the fixture model where the application looks for it.
  testing::LoopbackHub hub(dir / "hub");
  ASSERT_FALSE(hub.url().empty()) << hub.error();

  auto env = testing::app_folders(dir.path());
  env.insert(env.end(), {{"KORVEL_MODEL_HUB_URL", hub.url()}, {"KORVEL_API_URL", "http://127.0.0.1:9"}});
  auto app_env = desktop.env();
  app_env.insert(app_env.end(), env.begin(), env.end());
  app_env.emplace_back("KORVEL_PAGE_PROBE", (dir / "probe.js").string());
  testing::write_file(
      dir / "probe.js",
      testing::probe_script(
          "  if (page === \"index.html\") send({ kind: \"command\", command: \"add_project\", args: { path: " +
          dump_json(Json(project.string())) + " } }).then((r) => post({ added: r }));\n"));
  testing::RunningKorvel app(app_env);
  ASSERT_TRUE(app.started()) << app.error();

  auto added = app.wait_for([](const ProbeLine& l) { return l.message.contains("added"); });
  ASSERT_TRUE(added) << app.errors();
  ASSERT_TRUE(added->message["added"].contains("ok")) << added->message.dump() << app.errors();

  // The index events: the folder's job goes through its stages and leaves
  // the list when it is done (a failed one would stay with its error).
  bool seen_job = false;
  for (;;) {
    auto event =
        app.wait_for([](const ProbeLine& l) { return l.window == "panel" && l.message.value("event", "") == "index"; },
                     std::chrono::seconds(240));
    ASSERT_TRUE(event) << "the import never finished; standard error:\n" << app.errors();
    const Json& jobs = event->message["payload"];
    for (const auto& job : jobs) {
      ASSERT_NE(job.value("stage", ""), "failed") << job.dump();
      seen_job = seen_job || job.value("path", "") == project.string();
    }
    if (seen_job && jobs.empty()) break;
  }

  // A second process on the same data folder, while the application runs.
  auto tool = run_process({kKorvel, "tool", "search", dump_json(Json{{"query", kIdentifier}})},
                          {.deadline = std::chrono::seconds(120), .env = env});
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->exit_code, 0) << tool->err;
  EXPECT_NE(tool->out.find((project / "quant.py").string()), std::string::npos) << tool->out;

  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      dump_json(Json{{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "search"}, {"arguments", {{"query", kIdentifier}}}}}}) +
      "\n";
  auto mcp = run_process({kKorvel, "mcp"}, {.input = requests, .deadline = std::chrono::seconds(120), .env = env});
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->exit_code, 0) << mcp->err;
  const auto second_line = mcp->out.find('\n');
  ASSERT_NE(second_line, std::string::npos) << mcp->out;
  auto answer = parse_json(mcp->out.substr(second_line + 1));
  ASSERT_TRUE(answer) << mcp->out;
  EXPECT_EQ((*answer)["id"], 2);
  EXPECT_NE(dump_json((*answer)["result"]).find((project / "quant.py").string()), std::string::npos) << mcp->out;
  EXPECT_TRUE(app.alive());
}

}  // namespace
}  // namespace korvel
