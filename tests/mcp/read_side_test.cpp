// The read side as another AI tool meets it: `korvel tool` and `korvel mcp`
// run as child processes over a data folder whose index is filled here, with
// real files, links and git repositories.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "search/search_fixture.h"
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

// A file indexed and then replaced by a link out of every added folder, a
// link git tracks and a hidden file are read by no tool: read_file refuses
// them, grep finds nothing in them and a search hit shows no text.
TEST_F(ReadSideTest, NoToolReadsThroughALinkOutOfTheFoldersOrAHiddenPath) {
  auto notes = folder("notes", {{"ok.txt", "root:x:0 in a note\n"}, {"swapped.txt", "root:x:0 before\n"}});
  swap_for_link(notes / "swapped.txt");
  auto code = repo("code", {{"ok.txt", "root:x:0 in the repo\n"},
                            {"swapped.txt", "root:x:0 before\n"},
                            {".github/ci.yml", "root:x:0 in a hidden folder\n"}});
  fs::create_symlink(secret_, code / "tracked-link");
  git(code, {"add", "tracked-link"});
  swap_for_link(code / "swapped.txt");  // the git index still lists a regular file

  Json lines = answer("grep", {{"text", "root:x:0"}});
  EXPECT_THAT(values_of(lines, "text"), UnorderedElementsAre("root:x:0 in a note", "root:x:0 in the repo"));

  Json hits = answer("search", {{"query", "root"}});
  std::vector<std::string> shown;
  for (const auto& hit : hits) {
    shown.push_back(hit.at("source").at("title").get<std::string>() + ": " + hit.at("text").get<std::string>());
  }
  EXPECT_THAT(shown, UnorderedElementsAre("ok.txt: root:x:0 in a note", "swapped.txt: "));

  for (const auto& path : {notes / "swapped.txt", code / "swapped.txt", code / "tracked-link"}) {
    auto out = tool("read_file", {{"path", path.string()}});
    EXPECT_EQ(out.exit_code, 1) << path;
    EXPECT_EQ(out.err, "That file is not in a folder Korvel was given.\n") << path;
  }
  auto hidden = tool("read_file", {{"path", (code / ".github/ci.yml").string()}});
  EXPECT_EQ(hidden.err, "Korvel does not read hidden files.\n");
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

TEST_F(ReadSideTest, ReadFileRefusesPathsWithANulAndStartsPastTheEnd) {
  auto notes = folder("notes", {{"one.txt", "only line\n"}, {"three.txt", "a\nb\nc\n"}});
  const std::string with_nul = (notes / "one.txt").string() + std::string("\0/../three.txt", 14);
  struct Case {
    Json args;
    std::string err;
  } cases[] = {
      {{{"path", with_nul}}, with_nul + " does not exist\n"},
      {{{"path", (notes / "one.txt").string()}, {"start", 2}}, "That file has 1 line; line 2 is past its end.\n"},
      {{{"path", (notes / "three.txt").string()}, {"start", 50}}, "That file has 3 lines; line 50 is past its end.\n"},
      {{{"path", (notes / "three.txt").string()}, {"start", 18446744073709551615ull}},
       "That file has 3 lines; line 18446744073709551615 is past its end.\n"},
  };
  for (const auto& c : cases) {
    auto out = tool("read_file", c.args);
    EXPECT_EQ(out.exit_code, 1) << dump_json(c.args);
    EXPECT_EQ(out.out, "") << dump_json(c.args);
    EXPECT_EQ(out.err, c.err) << dump_json(c.args);
  }
  EXPECT_EQ(answer("read_file", {{"path", (notes / "three.txt").string()}, {"start", 3}}).at("lines"), "3-3");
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
