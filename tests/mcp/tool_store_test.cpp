// The tools over a real data folder, through the built executable: the tool
// command line, and the MCP server driven by the MCP SDK's own client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "history/session_search.h"
#include "history/talk_index.h"
#include "local/store_fixture.h"
#include "support/binaries.h"

namespace korvel {
namespace {

using testing::kKorvel;

// Runs the built executable on a data folder holding one call, one open promise and one commit,
// and compares exit status, standard output and standard error. SetUp writes the rows in this
// process, and tool() starts a new process that finds them through KORVEL_DATA, so the folder on
// disk is all the two sides share. A test that needs other data therefore puts it there before it
// starts the executable. The last two tests go through `korvel mcp` instead, one with raw lines on
// standard input and one through a Node client.
class ToolStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The title is NULL on purpose: the `calls` answer must show `Call` in its place.
    exec("INSERT INTO sessions (id, started_at, title) VALUES ('c1', '2026-01-05T09:00:00Z', NULL)");
    // Being open and tied to c1, this promise is the `"open":1` of the `calls` answer and the one
    // task that `tasks` and `call` list.
    exec("INSERT INTO promises (id, session_id, text, at_ms, status) VALUES ('p1', 'c1', 'send it', 10, 'open')");
    // As the only event of its session it gives `where_was_i` a session that starts and ends at
    // 10:00 and counts one event.
    exec(
        "INSERT INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref) VALUES "
        "('git:p:1', '2026-01-05T10:00:00Z', 'commit', 'p', 'me', 'fix the parser', '[]', 'git', 'abc')");
  }

  // Runs `korvel tool <args>` on this test's data folder.
  ProcessOutput tool(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {kKorvel, "tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace_back("KORVEL_DATA", dir_.path().string());
    auto out = run_process(argv, {.deadline = std::chrono::seconds(60), .env = env});
    // An ASSERT returns without a value, which a function returning ProcessOutput cannot do. A
    // failed start is recorded here and an empty output goes back, so the caller's own comparisons
    // still run.
    EXPECT_TRUE(out);
    return out ? *out : ProcessOutput{};
  }

  // The names in the data folder.
  std::set<std::string> data_files() {
    // A directory walk has no fixed order; the set sorts the names, so two listings of the same
    // files compare equal.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      names.insert(std::filesystem::relative(entry.path(), dir_.path()).string());
    }
    return names;
  }
};

// Outputs are compared whole, so key order, nulls and the final line feed count. The rows also
// show that arguments which are JSON but no object (`[1,2]`, `[]`) read as none given, that a
// third word is ignored, that a required id of the wrong type counts as missing, and that tool
// names are case-sensitive.
TEST_F(ToolStoreTest, ToolCommandLineAnswersOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"calls"},
       0,
       R"([{"id":"c1","open":1,"title":"Call","told":null,"when":"2026-01-05T09:00:00Z"}])"
       "\n",
       ""},
      {{"calls", "[1,2]", "ignored"},
       0,
       R"([{"id":"c1","open":1,"title":"Call","told":null,"when":"2026-01-05T09:00:00Z"}])"
       "\n",
       ""},
      {{"call", R"({"id":"nope"})"}, 1, "", "Query returned no rows\n"},
      {{"call", R"({"id":5})"}, 1, "", "id is required\n"},
      {{"search", "[]"}, 1, "", "query is required\n"},
      {{"Calls"}, 1, "", "There is no tool named Calls.\n"},
      {{"where_was_i", R"({"project":"p"})"},
       0,
       R"({"decisions":[],"files":[],"lastCommit":{"actor":"me","entities":[],"id":"git:p:1","kind":"commit",)"
       R"("project":"p","source":{"kind":"git","ref":"abc","title":"abc"},"text":"fix the parser",)"
       R"("ts":"2026-01-05T10:00:00Z"},"lastNote":null,"project":"p","session":{"end":"2026-01-05T10:00:00Z",)"
       R"("events":1,"start":"2026-01-05T10:00:00Z"}})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    const auto out = tool(c.args);
    EXPECT_EQ(out.exit_code, c.status) << c.args[0];
    EXPECT_EQ(out.out, c.out) << c.args[0];
    EXPECT_EQ(out.err, c.err) << c.args[0];
  }
}

// Clients send loosely typed arguments: an optional one of another type (or
// out of range) reads as absent, and only a required one fails, in its words.
TEST_F(ToolStoreTest, ArgumentsOfAnotherTypeReadAsAbsent) {
  // A second, older commit in another project makes a wrongly accepted argument visible. With a
  // single event, a limit of 1 taken from `"1"` or `1.0` would give the same answer as no limit;
  // with two, it would drop one.
  exec(
      "INSERT INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref) VALUES "
      "('git:q:2', '2026-01-04T10:00:00Z', 'commit', 'q', 'me', 'older work', '[]', 'git', 'def')");
  // `same_as` holds the arguments that must give the same result. In the row with project q the
  // limit of 1 is valid but drops nothing, as q has one commit. `where_was_i` with `[1]` falls
  // back to p, whose commit is a day newer than q's.
  struct Case {
    std::string tool, args, same_as;
  } cases[] = {
      {"timeline", R"({"limit":"1","kinds":["commit",5],"project":5,"since":false,"text":null})", "{}"},
      {"timeline", R"({"limit":-1,"until":[]})", "{}"},
      {"timeline", R"({"limit":1.0,"kinds":"commit"})", "{}"},
      {"timeline", R"({"limit":1,"kinds":["commit"],"project":"q"})", R"({"project":"q"})"},
      {"tasks", R"({"status":5,"project":{}})", "{}"},
      {"tasks", R"({"status":"open"})", "{}"},
      {"where_was_i", R"({"project":5})", "{}"},
      {"where_was_i", "[1]", R"({"project":"p"})"},
      {"read_file", R"({"path":"/nowhere/x.txt","start":-3,"end":"9"})", R"({"path":"/nowhere/x.txt"})"},
  };
  // Status and both streams are compared, so a pair may also agree by failing alike: for the
  // `read_file` row, the bad start and end must not change the message about the path.
  for (const auto& c : cases) {
    const auto out = tool({c.tool, c.args});
    const auto expected = tool({c.tool, c.same_as});
    EXPECT_EQ(out.exit_code, expected.exit_code) << c.tool << " " << c.args;
    EXPECT_EQ(out.out, expected.out) << c.tool << " " << c.args;
    EXPECT_EQ(out.err, expected.err) << c.tool << " " << c.args;
  }
  // The status `open` equals `{}` above only because the one promise is open. This shows that a
  // valid status does filter.
  EXPECT_EQ(tool({"tasks", R"({"status":"done"})"}).out, "[]\n");
  // A required argument can fail by being null, a list or left out, or because the arguments are
  // no object at all, as with `5`. All four give the same kind of sentence.
  for (const auto& [name, args, sentence] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"call", R"({"id":null})", "id is required\n"},
           {"grep", R"({"text":["x"],"project":"p"})", "text is required\n"},
           {"read_file", R"({"start":1})", "path is required\n"},
           {"sessions", "5", "query is required\n"},
       }) {
    const auto out = tool({name, args});
    EXPECT_EQ(out.exit_code, 1) << name;
    EXPECT_EQ(out.err, sentence) << name;
  }
}

TEST_F(ToolStoreTest, TheToolModesWriteNothing) {
  const auto before = std::filesystem::last_write_time(dir_.path() / "korvel.sqlite");
  const auto out = tool({"calls"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(std::filesystem::last_write_time(dir_.path() / "korvel.sqlite"), before);
  // With no talk index there is nothing to find, and that is an empty list, not an error. This run
  // has to come before the check below, because `sessions` is the tool that looks in that index.
  EXPECT_EQ(tool({"sessions", R"({"query":"parser"})"}).out, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "talk.sqlite")) << "the tool modes never create the talk index";
}

TEST_F(ToolStoreTest, ASearchWhoseQuestionCannotBeEmbeddedLeavesTheDataFolderAlone) {
  {
    // The block gives up its hold on the index before the folder is listed and the search process
    // starts.
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    // A search over an index without chunks answers `[]`, as the SDK test below shows. One chunk
    // with a vector makes the search embed the question, which is the step that has to fail here.
    ASSERT_TRUE(
        (*index)->db.exec("INSERT INTO files (id, path, root, hash) VALUES (1, '/r/a.md', '/r', 'h');"
                          "INSERT INTO chunks (rowid, file, ord, vec) VALUES (1, 1, 0, zeroblob(388));"));
  }
  // Listed after the insert, so files that SQLite made for it are already counted and only what
  // the search adds can differ.
  const auto before = data_files();
  // Were the log there already, equal listings would not show that the search left it alone.
  ASSERT_FALSE(before.contains("launch.log"));
  testing::TempDir home;  // no cached model, and no hub to fetch one from
  const auto out = tool({"search", R"({"query":"parser"})"},
                        {{"HOME", home.path().string()}, {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"}});
  EXPECT_NE(out.err.find("the question could not be embedded"), std::string::npos) << out.err;
  EXPECT_EQ(data_files(), before) << "the failure goes to standard error only, not into the application's launch.log";
}

TEST_F(ToolStoreTest, ADamagedTimelineIsDataThatCouldNotBeRead) {
  // This has to come before the file is replaced: a connection still open could write to it or
  // leave its log behind.
  release_store();  // closes both databases
  // A log left from the old database could be applied to the new file. A name that is not there is
  // no error, since remove() then just returns false.
  for (const char* extra : {"korvel.sqlite-wal", "korvel.sqlite-shm"}) std::filesystem::remove(dir_.path() / extra);
  // SQLite knows its files by a fixed header. These 8192 bytes lack it, so reading them fails with
  // the text expected below.
  testing::write_file(dir_.path() / "korvel.sqlite", std::string(8192, 'x'));
  const std::string sentence =
      "Korvel's data in " + dir_.path().string() + " could not be read: file is not a database\n";
  for (const char* name : {"timeline", "calls", "tasks"}) {
    const auto out = tool({name, "{}"});
    EXPECT_EQ(out.exit_code, 1) << name;
    EXPECT_EQ(out.err, sentence) << name;
  }
}

// An agent pastes a long log into `sessions`: the server answers it from the
// words it looks up (the first kSessionQuestionLookups different ones), and
// answers the next request after it.
TEST_F(ToolStoreTest, ALongSessionsQuestionIsAnsweredAndServingGoesOn) {
  testing::TempDir home;
  std::string lines;
  for (const char* text : {"the okapi row", "the zebra row"}) {
    // The transcript holds one JSON object to a line. Both belong to session s1, and the text
    // doubles as the uuid to keep them distinct.
    Json line = {{"type", "user"},
                 {"uuid", text},
                 {"sessionId", "s1"},
                 {"timestamp", "2026-01-05T10:00:00Z"},
                 {"cwd", (home.path() / "work").string()},
                 {"message", {{"role", "user"}, {"content", text}}}};
    lines += dump_json(line) + "\n";
  }
  testing::write_file(home.path() / ".claude" / "projects" / "p" / "s.jsonl", lines);
  {
    // The index is filled in this process, so HOME must point at the transcript here; the server
    // gets its own HOME further down. The block also closes the index before the server starts.
    testing::ScopedEnv env("HOME", home.path().string().c_str());
    auto talk = TalkIndex::open(dir_.path() / kTalkFileName);
    // Two rows prove that both lines were indexed, so a missing zebra hit later can only come from
    // the question.
    ASSERT_EQ(refresh_talk_index(*talk).rows_written, 2u);
  }
  std::string question = "okapi";
  // The number makes each word different, because the limit counts different words and a repeated
  // one would not use it up. `okapi` is word 1 and `zebra` is word 6 * kSessionQuestionLookups +
  // 2, far past the limit.
  for (std::size_t i = 0; i < 6 * kSessionQuestionLookups; ++i) question += fmt::format(" frame{}", i);
  question += " zebra";  // past the words looked up
  const std::string input = dump_json(Json{{"id", 1},
                                           {"method", "tools/call"},
                                           {"params", {{"name", "sessions"}, {"arguments", {{"query", question}}}}}}) +
                            "\n{\"id\":2,\"method\":\"ping\"}\n";
  auto out =
      run_process({kKorvel, "mcp"}, {.input = input,
                                     .deadline = std::chrono::seconds(120),
                                     .env = {{"KORVEL_DATA", dir_.path().string()}, {"HOME", home.path().string()}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // Answers are one line each, so the first line feed parts the `sessions` answer from the ping
  // answer, which is compared whole below.
  const auto end = out->out.find('\n');
  ASSERT_NE(end, std::string::npos) << out->out;
  auto answer = parse_json(out->out.substr(0, end));
  ASSERT_TRUE(answer) << out->out.substr(0, 300);
  // The tool's result is JSON carried as text inside the JSON answer, so it is parsed a second
  // time.
  auto hits = parse_json((*answer)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(hits);
  // Looking up `zebra` as well would give two hits.
  ASSERT_EQ(hits->size(), 1u) << dump_json(*hits);
  EXPECT_EQ((*hits)[0]["text"], "the okapi row");
  EXPECT_EQ(out->out.substr(end + 1), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // The notice belongs on standard error, since standard output carries only protocol lines.
  EXPECT_NE(out->err.find(fmt::format("the words after the first {} were left out", kSessionQuestionLookups)),
            std::string::npos)
      << out->err;
}

// A real MCP client, the SDK other tools are built on, talks to the server.
TEST_F(ToolStoreTest, SdkClientInitializesListsAndCallsEveryTool) {
  const std::filesystem::path sdk = KORVEL_MCP_SDK_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(sdk / "node_modules"))
      << "tools/setup.sh installs the MCP SDK into " << sdk;
  // Node looks for an imported package from the script's own folder upwards, so the client must
  // sit beside node_modules. A copy from an earlier run is overwritten; without that option
  // copy_file would fail on it.
  std::filesystem::copy_file(std::string(KORVEL_TEST_SOURCE_DIR) + "/mcp/sdk_client/client.mjs", sdk / "client.mjs",
                             std::filesystem::copy_options::overwrite_existing);
  // Each of the nine tools is called once, then a name that does not exist, which makes the ten
  // answers counted below.
  const Json calls = Json::parse(R"([
    ["search", {"query": "parser"}], ["grep", {"text": "parser"}], ["sessions", {"query": "parser"}],
    ["read_file", {"path": "/nowhere/file.txt"}], ["timeline", {}], ["tasks", {"status": "open"}],
    ["calls", {}], ["call", {"id": "c1"}], ["where_was_i", {}], ["no_such_tool", {}]])");
  auto out = run_process({"node", (sdk / "client.mjs").string(), kKorvel, dir_.path().string(), dump_json(calls)},
                         {.deadline = std::chrono::seconds(120)});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto result = parse_json(out->out);
  ASSERT_TRUE(result) << out->out;
  const Json& r = *result;
  EXPECT_EQ(dump_json(r["server"]), R"({"name":"korvel","version":"0.1.5"})");
  EXPECT_EQ(dump_json(r["tools"]),
            R"(["search","grep","sessions","read_file","timeline","tasks","calls","call","where_was_i"])");
  // The loop checks only the answers it is given, so without this count a lost one would pass
  // unnoticed.
  ASSERT_EQ(r["calls"].size(), 10u);
  for (const auto& call : r["calls"]) {
    const std::string name = call["name"];
    // Adds the tool's name and answer to any failure in this turn of the loop.
    SCOPED_TRACE(name + ": " + call["text"].get<std::string>());
    if (name == "search" || name == "grep" || name == "sessions") {
      EXPECT_FALSE(call["isError"].get<bool>());
      EXPECT_EQ(call["text"], "[]") << "nothing is indexed, and talk.sqlite does not exist";
    } else if (name == "read_file") {
      EXPECT_TRUE(call["isError"].get<bool>());
    } else if (name == "timeline") {
      EXPECT_FALSE(call["isError"].get<bool>());
      EXPECT_NE(call["text"].get<std::string>().find("fix the parser"), std::string::npos);
    } else if (name == "tasks") {
      EXPECT_FALSE(call["isError"].get<bool>());
      EXPECT_NE(call["text"].get<std::string>().find(R"("id":"p1")"), std::string::npos);
    } else if (name == "calls") {
      EXPECT_FALSE(call["isError"].get<bool>());
      EXPECT_EQ(call["text"], R"([{"id":"c1","open":1,"title":"Call","told":null,"when":"2026-01-05T09:00:00Z"}])");
    } else if (name == "call") {
      EXPECT_FALSE(call["isError"].get<bool>());
      EXPECT_NE(
          call["text"].get<std::string>().find(R"("tasks":[{"atMs":10,"id":"p1","status":"open","text":"send it"}])"),
          std::string::npos);
    } else if (name == "where_was_i") {
      // No project was given, so `p` comes from the only event.
      EXPECT_FALSE(call["isError"].get<bool>());
      EXPECT_NE(call["text"].get<std::string>().find(R"("project":"p")"), std::string::npos);
    } else if (name == "no_such_tool") {
      // An unknown tool comes back as a tool result marked as an error, with the same sentence the
      // command line prints.
      EXPECT_TRUE(call["isError"].get<bool>());
      EXPECT_EQ(call["text"], "There is no tool named no_such_tool.");
    }
  }
}

}  // namespace
}  // namespace korvel
