// The read side as another AI tool meets it: `korvel tool` and `korvel mcp`
// run as child processes over a data folder whose index is filled here, with
// real files, links and git repositories.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "search/search_fixture.h"
#include "support/bare_env.h"
#include "support/binaries.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class ReadSideTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    write_file(home_ / ".gitconfig", "");
    write_file(secret_, "root:x:0:0:root:/root:/bin/bash\n");
  }

  // The child's environment: this data folder, and a home whose git
  // configuration the test writes (the machine's own is never read).
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"KORVEL_DATA", dir_.path().string()},
            {"HOME", home_.string()},
            {"GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  ProcessOutput tool(const std::string& name, const Json& args) {
    auto out =
        run_process({kKorvel, "tool", name, dump_json(args)}, {.deadline = std::chrono::seconds(120), .env = env()});
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : ProcessOutput{};
  }

  // The answer of a tool that succeeded, parsed.
  Json answer(const std::string& name, const Json& args) {
    auto out = tool(name, args);
    EXPECT_EQ(out.exit_code, 0) << name << " " << dump_json(args) << ": " << out.err;
    auto parsed = parse_json(out.out);
    return parsed ? *parsed : Json("not JSON: " + out.out);
  }

  // A folder in the index; each file gets one chunk of its first line.
  fs::path folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    auto root = dir_.path() / name;
    fs::create_directories(root);
    add_root(root);
    for (const auto& [file, content] : files) {
      write_file(root / file, content);
      add_chunk(root, root / file, 1, 1, content);
    }
    return root;
  }

  // A git repository in the index with the files staged.
  fs::path repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    auto root = dir_.path() / name;
    fs::create_directories(root);
    git(root, {"init", "-q"});
    for (const auto& [file, content] : files) write_file(root / file, content);
    git(root, {"add", "-A"});
    add_root(root);
    return root;
  }

  void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    auto run = run_process(args, {.env = env()});
    ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
  }

  // Replaces a file by a link to the file outside every added folder.
  void swap_for_link(const fs::path& file) {
    fs::remove(file);
    fs::create_symlink(secret_, file);
  }

  fs::path home_ = dir_.path() / "home";
  fs::path secret_ = dir_.path() / "elsewhere" / "passwd";
};

// A file indexed and then replaced by a link out of every added folder and a
// link git tracks are read by no tool: read_file refuses them, grep finds
// nothing in them and a search hit shows no text. A hidden file inside a
// folder is grepped and shown as the folder holds it; read_file alone
// refuses it.
TEST_F(ReadSideTest, NoToolReadsThroughALinkOutOfTheFoldersAndOnlyReadFileRefusesHiddenPaths) {
  auto notes = folder("notes", {{"ok.txt", "root:x:0 in a note\n"},
                                {"swapped.txt", "root:x:0 before\n"},
                                {".drafts/plan.txt", "root:x:0 in a hidden note\n"}});
  swap_for_link(notes / "swapped.txt");
  auto code = repo("code", {{"ok.txt", "root:x:0 in the repo\n"},
                            {"swapped.txt", "root:x:0 before\n"},
                            {".github/ci.yml", "root:x:0 in a hidden folder\n"}});
  fs::create_symlink(secret_, code / "tracked-link");
  git(code, {"add", "tracked-link"});
  swap_for_link(code / "swapped.txt");  // the git index still lists a regular file

  Json lines = answer("grep", {{"text", "root:x:0"}});
  EXPECT_THAT(values_of(lines, "text"),
              UnorderedElementsAre("root:x:0 in a note", "root:x:0 in the repo", "root:x:0 in a hidden note",
                                   "root:x:0 in a hidden folder"));

  Json hits = answer("search", {{"query", "root"}});
  std::vector<std::string> shown;
  for (const auto& hit : hits) {
    shown.push_back(hit.at("source").at("title").get<std::string>() + ": " + hit.at("text").get<std::string>());
  }
  EXPECT_THAT(shown, UnorderedElementsAre("ok.txt: root:x:0 in a note",
                                          "swapped.txt: ", "plan.txt: root:x:0 in a hidden note"));

  for (const auto& path : {notes / "swapped.txt", code / "swapped.txt", code / "tracked-link"}) {
    auto out = tool("read_file", {{"path", path.string()}});
    EXPECT_EQ(out.exit_code, 1) << path;
    EXPECT_EQ(out.err, "That file is not in a folder Korvel was given.\n") << path;
  }
  for (const auto& path : {code / ".github/ci.yml", notes / ".drafts/plan.txt"}) {
    EXPECT_EQ(tool("read_file", {{"path", path.string()}}).err, "Korvel does not read hidden files.\n") << path;
  }
}

// No line holds a line break, and a NUL makes a file binary: both ways of
// grepping answer no line, where git would split the pattern or cut it.
TEST_F(ReadSideTest, GrepPatternsNoLineCanHold) {
  const std::string text = "a\nb\nab\na b\n";
  folder("plain", {{"t.txt", text}});
  repo("code", {{"t.txt", text}});
  for (const std::string& pattern :
       {std::string("a\nb"), std::string("a\0b", 3), std::string("\n"), std::string(1, '\0'), std::string("ab\n")}) {
    EXPECT_EQ(dump_json(answer("grep", {{"text", pattern}})), "[]") << dump_json(pattern);
  }
  EXPECT_THAT(values_of(answer("grep", {{"text", "ab"}}), "text"), UnorderedElementsAre("ab", "ab"));
}

// git grep's output has one form whatever the user's or the repository's
// git configuration asks for.
TEST_F(ReadSideTest, GrepIgnoresTheGitConfiguration) {
  auto code = repo("code", {{"a.txt", "first\nthe Needle here\n"}});
  const std::string settings =
      "[grep]\n\tcolumn = true\n\tlineNumber = false\n\tfullName = true\n\tpatternType = perl\n"
      "[color]\n\tui = always\n\tgrep = always\n[core]\n\tquotePath = true\n";
  write_file(home_ / ".gitconfig", settings);
  git(code, {"config", "grep.column", "true"});
  Json lines = answer("grep", {{"text", "needle"}});
  ASSERT_EQ(lines.size(), 1u) << lines;
  EXPECT_EQ(lines[0].at("text"), "the Needle here");
  EXPECT_EQ(lines[0].at("line"), 2);
  EXPECT_EQ(lines[0].at("source").at("ref"), (code / "a.txt").string());
}

// A path with a NUL names no file; a start past the last line is answered
// with no line, its range and the file's length.
TEST_F(ReadSideTest, ReadFileRefusesPathsWithANulAndAnswersStartsPastTheEnd) {
  auto notes = folder("notes", {{"one.txt", "only line\n"}, {"three.txt", "a\nb\nc\n"}});
  const std::string with_nul = (notes / "one.txt").string() + std::string("\0/../three.txt", 14);
  auto out = tool("read_file", {{"path", with_nul}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, with_nul + " does not exist\n");
  struct Case {
    Json args;
    std::string lines;
    std::uint64_t total;
  } cases[] = {
      {{{"path", (notes / "one.txt").string()}, {"start", 2}}, "2-2", 1},
      {{{"path", (notes / "three.txt").string()}, {"start", 50}}, "50-50", 3},
      {{{"path", (notes / "three.txt").string()}, {"start", 18446744073709551615ull}},
       "18446744073709551615-18446744073709551615",
       3},
      {{{"path", (notes / "three.txt").string()}, {"start", 3}}, "3-3", 3},
  };
  for (const auto& c : cases) {
    Json read = answer("read_file", c.args);
    EXPECT_EQ(read.value("lines", ""), c.lines) << dump_json(c.args);
    EXPECT_EQ(read.value("total_lines", 0u), c.total) << dump_json(c.args);
    EXPECT_EQ(read.value("text", "?") == "", c.lines != "3-3") << dump_json(c.args);
  }
}

// A client that starts Korvel with only HOME LOGNAME PATH SHELL TERM USER
// (so in the C locale) gets the same lines for a pattern outside ASCII from a
// repository as from a plain folder holding the same text, through `korvel
// tool` and `korvel mcp`.
TEST_F(ReadSideTest, GrepFoldsCaseAlikeWhateverTheLocale) {
  const std::string text = "Herr Müller\nHERR MÜLLER\nmuller\nMueller\n";
  folder("plain", {{"names.txt", text}});
  repo("code", {{"names.txt", text}});
  const std::vector<std::pair<std::string, std::string>> extra = {
      {"KORVEL_DATA", dir_.path().string()},
      {"GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").string()},
      {"GIT_CONFIG_NOSYSTEM", "1"}};
  const auto four = UnorderedElementsAre("Herr Müller", "HERR MÜLLER", "Herr Müller", "HERR MÜLLER");

  auto cli = run_process(bare_korvel(home_, extra, {"tool", "grep", R"({"text":"MÜLLER"})"}),
                         {.deadline = std::chrono::seconds(120)});
  ASSERT_TRUE(cli && cli->exit_code == 0) << (cli ? cli->err : cli.error().message);
  auto lines = parse_json(cli->out);
  ASSERT_TRUE(lines) << cli->out;
  EXPECT_THAT(values_of(*lines, "text"), four);

  auto mcp =
      run_process(bare_korvel(home_, extra, {"mcp"}),
                  {.input = R"({"id":1,"method":"tools/call","params":{"name":"grep","arguments":{"text":"müller"}}})"
                            "\n",
                   .deadline = std::chrono::seconds(120)});
  ASSERT_TRUE(mcp) << mcp.error().message;
  auto reply = parse_json(mcp->out);
  ASSERT_TRUE(reply) << mcp->out;
  auto answered = parse_json(reply->at("result").at("content").at(0).at("text").get<std::string>());
  ASSERT_TRUE(answered) << mcp->out;
  EXPECT_THAT(values_of(*answered, "text"), four);
}

// A repository that git refuses (its .git names no repository, as git meets
// one it does not trust) is searched as a plain folder: the files the index
// lists for it, never an empty answer that reads "not here".
TEST_F(ReadSideTest, GrepReadsTheIndexedFilesOfARepositoryGitRefuses) {
  auto code = folder("code", {{"a.txt", "the needle\n"}});
  write_file(code / ".git", "gitdir: " + (dir_.path() / "no-such-repository").string() + "\n");
  EXPECT_THAT(values_of(answer("grep", {{"text", "NEEDLE"}}), "text"), UnorderedElementsAre("the needle"));
}

// A grep that git does not finish within its deadline answers the lines
// found by then and says that it is partial: `korvel mcp` in a second text
// item, `korvel tool` on standard error; neither calls it an error.
TEST_F(ReadSideTest, AGrepCutByItsDeadlineSaysItIsPartial) {
  auto code = dir_.path() / "code";
  fs::create_directories(code / ".git");
  write_file(code / "a.txt", "needle here\n");
  add_root(code);
  // A git that gives one line and then takes longer than the deadline.
  auto bin = dir_.path() / "bin";
  write_file(bin / "git", "#!/bin/sh\nprintf 'a.txt\\000%s\\000%s\\n' 1 'needle here'\nexec sleep 300\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto with_slow_git = env();
  with_slow_git.push_back({"PATH", bin.string() + ":" + std::getenv("PATH")});
  const std::string note = "This answer is partial: the search was stopped after 20 seconds in the middle of " +
                           code.string() + ", so the lines found by then are all it holds, and more may match.";
  const std::string lines = R"([{"id":"local:)" + (code / "a.txt").string() +
                            R"(:1","line":1,"source":{"kind":"local","ref":")" + (code / "a.txt").string() +
                            R"(","title":"a.txt"},"text":"needle here"}])";
  Result<ProcessOutput> mcp, cli;
  std::thread mcp_run([&] {
    mcp =
        run_process({kKorvel, "mcp"},
                    {.input = R"({"id":1,"method":"tools/call","params":{"name":"grep","arguments":{"text":"needle"}}})"
                              "\n",
                     .deadline = std::chrono::seconds(180),
                     .env = with_slow_git});
  });
  cli = run_process({kKorvel, "tool", "grep", R"({"text":"needle"})"},
                    {.deadline = std::chrono::seconds(180), .env = with_slow_git});
  mcp_run.join();
  ASSERT_TRUE(mcp && cli);
  EXPECT_EQ(cli->exit_code, 0);
  EXPECT_EQ(cli->out, lines + "\n");
  EXPECT_THAT(cli->err, ::testing::EndsWith("\n" + note + "\n"));  // after the launch log's line
  auto reply = parse_json(mcp->out);
  ASSERT_TRUE(reply) << mcp->out;
  EXPECT_EQ(dump_json(reply->at("result")),
            dump_json(Json{{"content", {{{"text", lines}, {"type", "text"}}, {{"text", note}, {"type", "text"}}}}}));
}

TEST_F(ReadSideTest, WhereWasINamesTheStoredTextItDoesNotKnow) {
  exec(
      "INSERT INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref) VALUES "
      "('x', '2026-01-05T10:00:00Z', 'commit', 'p', 'robot', 't', '[]', 'git', 'r')");
  auto out = tool("where_was_i", {{"project", "p"}});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "ledger holds a robot the contract does not know: unknown variant `robot`, expected one of `me`, `them`, "
            "`system`\n");
}

// A client that stops reading ends the modes quietly with status 0, instead
// of a death by SIGPIPE.
TEST_F(ReadSideTest, AClosedOutputEndsTheModesQuietly) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
  } cases[] = {
      {{kKorvel, "mcp"}, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n"},
      {{kKorvel, "tool", "calls"}, ""},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.argv, {.env = env()});
    ASSERT_TRUE(child) << child.error().message;
    ::close(child->take_stdout());  // the client has gone before the first answer
    const auto written = ::write(child->stdin_fd(), c.input.data(), c.input.size());
    ASSERT_EQ(written, static_cast<ssize_t>(c.input.size()));
    child->close_stdin();
    auto status = child->wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << c.argv[1] << " still runs";
    EXPECT_TRUE(WIFEXITED(*status)) << c.argv[1] << " ended by signal " << WTERMSIG(*status);
    if (WIFEXITED(*status)) {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << c.argv[1];
    }
  }
}

// A request id comes back as it was sent, however large its numbers.
TEST_F(ReadSideTest, McpEchoesEveryIdExactly) {
  struct Case {
    std::string id, echoed;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"18446744073709551615", "18446744073709551615"},
      {R"([99999999999999999999, {"b": 1.50, "a": -99999999999999999999}])",
       R"([99999999999999999999,{"a":-99999999999999999999,"b":1.5}])"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {R"("x\u0041")", R"("xA")"},
  };
  std::string input, expected;
  for (const auto& c : cases) {
    input += R"({"method":"ping","id":)" + c.id + "}\n";
    expected += R"({"id":)" + c.echoed +
                R"(,"jsonrpc":"2.0","result":{}})"
                "\n";
  }
  auto out = run_process({kKorvel, "mcp"}, {.input = input, .deadline = std::chrono::seconds(60), .env = env()});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, expected);
}

}  // namespace
}  // namespace korvel::testing
