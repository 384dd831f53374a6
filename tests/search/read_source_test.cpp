/*
 * Drives the `read_source` command through the test's command table and checks the numbered text
 * it answers, the window of lines it picks and the reasons it gives for refusing a path. Each test
 * writes real files under a folder that has been registered as a root, then reads them back by
 * absolute path. Success comes back as a JSON object and failure as a string beginning "error: ",
 * so the tests tell the two apart by JSON type. Some tests also fill index rows or a git
 * repository, because the refusal of a large file depends on whether grep would search it.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "search/read_source.h"
#include "search/search_fixture.h"
#include "support/pdf_writer.h"

namespace korvel::testing {
namespace {

using ::testing::HasSubstr;

class ReadSourceTest : public SearchTest {
 protected:
  // The base set-up has to run first: `add_root` locks the index of the store, and the root is
  // built below `dir_`.
  void SetUp() override {
    SearchTest::SetUp();
    root_ = dir_.path() / "src";
    std::filesystem::create_directories(root_);
    add_root(root_);
  }

  Json read(Json args) { return call_command("read_source", std::move(args)); }

  // The line numbers of a numbered window, joined with ",".
  static std::string numbers(const Json& answer) {
    std::istringstream in(answer.at("text").get<std::string>());
    std::string line, out;
    while (std::getline(in, line)) out += (out.empty() ? "" : ",") + std::to_string(std::stoull(line));
    return out;
  }

  // The root sits one level below the temporary folder, so a file written straight into `dir_`
  // lies outside what the command may read.
  std::filesystem::path root_;
};

// Without an end the window is 200 lines, and an end far away is cut to 300 lines: 10 to 1000
// gives 10-309. An end before the start still gives the start line, so 10 to 5 gives 10-10. A
// start of 0 or null counts as 1.
TEST_F(ReadSourceTest, Windows) {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(root_ / "long.txt", text);
  // There is no newline after "c", yet it counts as the third line.
  write_file(root_ / "three.txt", "a\nb\nc");
  write_file(root_ / "empty.txt", "");

  struct Case {
    std::string file;
    Json start, end;
    std::string lines;
    std::string first_last;  // first and last line numbers written, "" for none
    std::uint64_t total;
  };
  // The last case starts at the largest 64-bit unsigned value, where adding a window length to the
  // start would wrap round to a small number and show lines from the top.
  std::vector<Case> cases = {
      {"long.txt", nullptr, nullptr, "1-200", "1..200", 400},
      {"long.txt", 0, nullptr, "1-200", "1..200", 400},
      {"long.txt", 10, 5, "10-10", "10..10", 400},
      {"long.txt", 10, 1000, "10-309", "10..309", 400},
      {"long.txt", 390, nullptr, "390-400", "390..400", 400},
      {"three.txt", 2, 2, "2-2", "2..2", 3},
      {"empty.txt", nullptr, nullptr, "1-1", "", 0},
      // A start past the last line writes no line and says where the file ends.
      {"three.txt", 50, nullptr, "50-50", "", 3},
      {"three.txt", 4, 9, "4-4", "", 3},
      {"long.txt", 18446744073709551615ull, nullptr, "18446744073709551615-18446744073709551615", "", 400},
  };
  for (const auto& c : cases) {
    Json args = {{"path", (root_ / c.file).string()}, {"start", c.start}, {"end", c.end}};
    Json answer = read(args);
    // This must be an assertion that stops the test, since `at` with a key throws on the string
    // that an error answer is.
    ASSERT_TRUE(answer.is_object()) << dump_json(args) << " " << answer;
    EXPECT_EQ(answer.at("lines"), c.lines) << dump_json(args);
    EXPECT_EQ(answer.at("total_lines"), c.total) << dump_json(args);
    auto n = numbers(answer);
    // With "10,11,12" this takes the text before the first comma and after the last, giving
    // "10..12". A lone "2" has no comma: `find` returns `npos`, so the whole string is taken, and
    // `npos` + 1 wraps to 0, so the second part is the whole string too, giving "2..2".
    std::string range = n.empty() ? "" : n.substr(0, n.find(',')) + ".." + n.substr(n.rfind(',') + 1);
    EXPECT_EQ(range, c.first_last) << dump_json(args);
  }
  // The whole answer is compared as text, which pins its exact set of keys. The id carries the
  // requested start, 50, even though no line is shown.
  EXPECT_EQ(dump_json(read({{"path", (root_ / "three.txt").string()}, {"start", 50}})),
            R"({"id":"local:)" + (root_ / "three.txt").string() +
                R"(:50","lines":"50-50","source":{"kind":"local","ref":")" + (root_ / "three.txt").string() +
                R"(","title":"three.txt"},"text":"","total_lines":3})");
  // The id must carry the line really shown first, 1, and not the 0 that was asked for.
  Json first = read({{"path", (root_ / "long.txt").string()}, {"start", 0}, {"end", 7}});
  EXPECT_EQ(first.at("id"), "local:" + (root_ / "long.txt").string() + ":1");
  EXPECT_THAT(first.at("text").get<std::string>(), HasSubstr("    7  line 7\n"));
  EXPECT_EQ(dump_json(read({{"path", (root_ / "three.txt").string()}})),
            R"({"id":"local:)" + (root_ / "three.txt").string() +
                R"(:1","lines":"1-3","source":{"kind":"local","ref":")" + (root_ / "three.txt").string() +
                R"(","title":"three.txt"},"text":"    1  a\n    2  b\n    3  c\n","total_lines":3})");
}

TEST_F(ReadSourceTest, WideNumbersAndTheByteCap) {
  std::string text(123455, '\n');
  text += "last\n";
  write_file(root_ / "tall.txt", text);
  EXPECT_EQ(read({{"path", (root_ / "tall.txt").string()}, {"start", 123456}}).at("text"), "123456  last\n");

  std::string wide;
  // Each line comes out as 7,008 bytes: five for the number, two blanks, 7,000 letters and a
  // newline. Three lines make 21,024 bytes and four make 28,032.
  for (int i = 0; i < 10; ++i) wide += std::string(7000, 'a' + i) + "\n";
  write_file(root_ / "wide.txt", wide);
  Json answer = read({{"path", (root_ / "wide.txt").string()}});
  EXPECT_EQ(answer.at("lines"), "1-4");  // the fourth line takes the text past 24,000 bytes
  // The line that crosses the cap is kept whole, so the text may be longer than the cap.
  EXPECT_GT(answer.at("text").get<std::string>().size(), kReadTextBytes);
}

TEST_F(ReadSourceTest, RefusesWhatItMustNotRead) {
  write_file(root_ / ".env", "SECRET=1\n");
  write_file(root_ / ".git" / "config", "[core]\n");
  write_file(root_ / "sub" / ".hidden" / "x.txt", "x\n");
  write_file(dir_.path() / "outside.txt", "x\n");
  // The link itself lies in the root but its target does not; the target decides.
  std::filesystem::create_symlink(dir_.path() / "outside.txt", root_ / "link.txt");
  // These two files stand on either side of the size limit: exactly the limit is read, one byte
  // more is refused.
  write_file(root_ / "exact.txt", std::string(kReadFileBytes, 'a'));
  write_file(root_ / "over.txt", std::string(kReadFileBytes + 1, 'a'));
  std::filesystem::create_directories(root_ / "folder");
  // Opening a pipe that has no writer blocks a plain read, so the type has to be checked before
  // the file is opened, or this test would hang.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  write_file(root_ / "broken.pdf", "%PDF-1.4 not really");

  struct Case {
    std::string path;
    std::string answer;  // an error's text, or "ok"
  };
  auto p = [&](const std::string& rel) { return (root_ / rel).string(); };
  std::vector<Case> cases = {
      {p("missing.txt"), p("missing.txt") + " does not exist"},
      {p(".env"), "Korvel does not read hidden files."},
      {p(".git/config"), "Korvel does not read hidden files."},
      {p("sub/.hidden/x.txt"), "Korvel does not read hidden files."},
      {p("link.txt"), "That file is not in a folder Korvel was given."},
      {(dir_.path() / "outside.txt").string(), "That file is not in a folder Korvel was given."},
      {p("exact.txt"), "ok"},
      {p("over.txt"), "That file is too large to read whole, and grep does not search it: Korvel did not index it."},
      {p("folder"), p("folder") + ": Is a directory"},
      {p("pipe"), p("pipe") + ": not a regular file"},
      {p("broken.pdf"), "PDF error: the document cannot be parsed"},
      {p("sub/../exact.txt"), "ok"},
  };
  for (const auto& c : cases) {
    Json answer = read({{"path", c.path}});
    // A successful answer is reduced to "ok" so that both outcomes compare as JSON strings; the
    // content is of no interest here.
    EXPECT_EQ(answer.is_object() ? Json("ok") : answer, Json(c.answer == "ok" ? "ok" : "error: " + c.answer)) << c.path;
  }
}

// A file too large to read whole is sent to grep only where grep searches
// it: a file the index lists, or one git tracks in a repository (an untracked
// one only when the index would list it, which a file this large never is);
// and grep then finds its lines. A binary file grep would skip is said to be
// one.
TEST_F(ReadSourceTest, ATooLargeFileIsSentToGrepOnlyWhereGrepSearchesIt) {
  const std::string big = std::string(kReadFileBytes, 'a') + "\nthe last line\n";
  write_file(root_ / "listed.txt", big);
  // This adds only a row in the files table, with no chunks; that row is enough for the file to
  // count as listed.
  add_file(root_, root_ / "listed.txt");
  write_file(root_ / "unlisted.txt", big);
  // In a listed file a NUL byte alone does not make it binary, but a NUL together with the invalid
  // UTF-8 byte 0xFF does, as `binary.txt` shows. In the repository the NUL alone is enough for
  // `tracked.bin`.
  write_file(root_ / "nul.txt", std::string(1, '\0') + big);
  add_file(root_, root_ / "nul.txt");
  write_file(root_ / "binary.txt", std::string(1, '\0') + big + "\xff");
  add_file(root_, root_ / "binary.txt");
  auto repo = dir_.path() / "repo";
  std::filesystem::create_directories(repo);
  add_root(repo);
  // Points git at a path where the test writes no file, so that the settings of whoever runs the
  // test, such as a global ignore list, cannot change the outcome.
  ScopedEnv global("GIT_CONFIG_GLOBAL", (dir_.path() / "no-gitconfig").c_str());
  for (const auto& name : {"tracked.log", "untracked.log", "ignored.log", ".gitignore"}) {
    write_file(repo / name, std::string(name) == ".gitignore" ? "ignored.log\n" : big);
  }
  write_file(repo / "tracked.bin", std::string(1, '\0') + big);
  // The repository must exist before files can be added. Nothing is committed: being staged
  // already makes a file tracked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q"},
        std::vector<std::string>{"add", "tracked.log", "tracked.bin", ".gitignore"}}) {
    std::vector<std::string> argv = {"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_process(argv);
    ASSERT_TRUE(run && run->ok());
  }
  const std::string grep_it = "error: That file is too large to read whole; grep it instead.";
  const std::string not_grepped =
      "error: That file is too large to read whole, and grep does not search it: Korvel did not index it.";
  const std::string binary =
      "error: That file is too large to read whole, and grep skips it as a binary file: Korvel cannot show its text.";
  struct Case {
    std::filesystem::path path;
    std::string answer;
  } cases[] = {
      {root_ / "listed.txt", grep_it},       {root_ / "unlisted.txt", not_grepped}, {root_ / "nul.txt", grep_it},
      {root_ / "binary.txt", binary},        {repo / "tracked.log", grep_it},       {repo / "tracked.bin", binary},
      {repo / "untracked.log", not_grepped}, {repo / "ignored.log", not_grepped},
  };
  for (const auto& c : cases) EXPECT_EQ(read({{"path", c.path.string()}}), Json(c.answer)) << c.path;

  // The pattern is in capitals and the files hold small letters, so this match also relies on grep
  // ignoring case.
  Json lines = call_command("grep_sources", {{"pattern", "THE LAST LINE"}});
  std::vector<std::string> found;
  for (const auto& line : lines) found.push_back(line.at("id").get<std::string>());
  // Sorting makes the comparison independent of the order in which grep answers; "repo" then comes
  // before "src".
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"local:" + (repo / "tracked.log").string() + ":2",
                                             "local:" + (root_ / "listed.txt").string() + ":2",
                                             "local:" + (root_ / "nul.txt").string() + ":2"}))
      << lines;
}

// Only hidden names below the root count against a file. Here the dot folder is part of the root's
// own path, so the file is readable.
TEST_F(ReadSourceTest, AFolderInsideADotFolderIsReadableAndLinksResolve) {
  auto hidden_root = dir_.path() / ".config" / "notes";
  add_root(hidden_root);
  write_file(hidden_root / "a.txt", "inside\n");
  EXPECT_EQ(read({{"path", (hidden_root / "a.txt").string()}}).at("text"), "    1  inside\n");
  std::filesystem::create_symlink(hidden_root / "a.txt", root_ / "alias.txt");
  // The source names the link's target, not the link, so a file reached by two paths has one
  // reference.
  Json via_link = read({{"path", (root_ / "alias.txt").string()}});
  EXPECT_EQ(via_link.at("source").at("ref"), (hidden_root / "a.txt").string());
}

TEST_F(ReadSourceTest, PdfAndInvalidUtf8) {
  // The capital extension checks that a PDF is recognised whatever the case of its suffix.
  write_file(root_ / "doc.PDF",
             pdf_document({"BT /F1 12 Tf 72 700 Td (page one) Tj ET", "BT /F1 12 Tf 72 700 Td (page two) Tj ET"}));
  std::string text = read({{"path", (root_ / "doc.PDF").string()}}).at("text").get<std::string>();
  EXPECT_THAT(text, HasSubstr("page one"));
  EXPECT_THAT(text, HasSubstr("page two"));
  // The byte 0xFF is never valid in UTF-8; it is replaced by U+FFFD, the bytes EF BF BD, so the
  // answer can still be written as JSON.
  write_file(root_ / "bad.txt", "ok \xff here\n");
  EXPECT_EQ(read({{"path", (root_ / "bad.txt").string()}}).at("text"), "    1  ok \xef\xbf\xbd here\n");
}

// The path "x" is in no root, so an answer that names the argument shows that arguments are
// checked before the path is looked at. A number sent as a string is refused, not converted.
TEST_F(ReadSourceTest, BadArgumentsAreRefusedBeforeTheBody) {
  EXPECT_THAT(read({{"start", 1}}).get<std::string>(), HasSubstr("invalid args `path`"));
  EXPECT_THAT(read({{"path", "x"}, {"start", -1}}).get<std::string>(), HasSubstr("invalid args `start`"));
  EXPECT_THAT(read({{"path", "x"}, {"end", "9"}}).get<std::string>(), HasSubstr("invalid args `end`"));
}

}  // namespace
}  // namespace korvel::testing
