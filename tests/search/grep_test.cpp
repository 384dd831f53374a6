#include <sys/stat.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "search/grep.h"
#include "search/grep_scan.h"
#include "search/source_hit.h"
#include "search/search_fixture.h"

namespace korvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GrepTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // git reads no configuration of the user's.
    write_file(dir_.path() / "home" / ".gitconfig", "");
  }

  // A plain folder whose files are listed in the index (no chunks needed).
  std::filesystem::path plain(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    auto root = dir_.path() / name;
    std::filesystem::create_directories(root);
    add_root(root);
    for (const auto& [file, content] : files) {
      write_file(root / file, content);
      add_file(root, root / file);
    }
    return root;
  }

  // A git repository with the files staged.
  std::filesystem::path repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    auto root = dir_.path() / name;
    std::filesystem::create_directories(root);
    git(root, {"init", "-q"});
    for (const auto& [file, content] : files) write_file(root / file, content);
    git(root, {"add", "-A"});
    add_root(root);
    return root;
  }

  static void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    auto run = run_process(args);
    ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
  }

  Json grep(Json args) { return call_command("grep_sources", std::move(args)); }

  ScopedEnv git_global_{"GIT_CONFIG_GLOBAL", (dir_.path() / "home" / ".gitconfig").c_str()};
  ScopedEnv git_system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(GrepTest, PlainFolderMatchesUnicodeCaseInsensitivelyWithNonAsciiNames) {
  std::string long_line = "  CAFÉ " + std::string(300, 'x') + "  ";
  auto root = plain("Über notes", {{"café menu.txt", "tea\nCafé au lait\r\nCAFÉ noir\n"},
                                   {"日本.md", "カフェ\n" + long_line + "\n"},
                                   {"binary.bin", std::string("caf\xc3\xa9 \0\xff\n", 9)},
                                   {"gone.txt", "café\n"}});
  std::filesystem::remove(root / "gone.txt");  // listed in the index, deleted since
  Json hits = grep({{"pattern", "café"}});
  ASSERT_TRUE(hits.is_array()) << hits;
  EXPECT_THAT(values_of(hits, "id"), ElementsAre("local:" + (root / "café menu.txt").string() + ":2",
                                                 "local:" + (root / "café menu.txt").string() + ":3",
                                                 "local:" + (root / "日本.md").string() + ":2"));
  EXPECT_THAT(values_of(hits, "text"),
              ElementsAre("Café au lait", "CAFÉ noir", ("CAFÉ " + std::string(300, 'x')).substr(0, 241)));
  EXPECT_EQ(dump_json(hits[0]), R"({"id":"local:)" + (root / "café menu.txt").string() +
                                    R"(:2","line":2,"source":{"kind":"local","ref":")" +
                                    (root / "café menu.txt").string() +
                                    R"(","title":"café menu.txt"},"text":"Café au lait"})");
}

TEST_F(GrepTest, RepositoryIsSearchedByGitWithRealPaths) {
  auto root = repo("proj", {{"résumé.txt", "Parse the CV\n"},
                            {"a:b.txt", "parse here\n"},
                            {"src/six.rs", "parse\nPARSE\nParse\nparse\nparse\nparse\n"},
                            {"blob.bin", std::string("parse\0\0\0", 8)}});
  // An untracked file is searched when the index would list it; one that an
  // ignore rule excludes, a hidden one, one of an extension the index leaves
  // out and one above the index's size limit are not.
  write_file(root / "untracked.txt", "parse\n");
  write_file(root / ".gitignore", "ignored.txt\n");
  write_file(root / "ignored.txt", "parse\n");
  write_file(root / ".env", "SECRET=parse\n");
  write_file(root / ".hiddendir/h.md", "parse\n");
  write_file(root / "notes.yaml", "parse\n");
  write_file(root / "large.md", "parse\n" + std::string(262'145 - 6, 'x'));
  Json hits = grep({{"pattern", "Parse"}});
  ASSERT_TRUE(hits.is_array()) << hits;
  auto ids = values_of(hits, "id");
  std::sort(ids.begin(), ids.end());
  auto p = [&](const std::string& rel, int line) {
    return "local:" + (root / rel).string() + ":" + std::to_string(line);
  };
  EXPECT_THAT(ids, ElementsAre(p("a:b.txt", 1), p("résumé.txt", 1), p("src/six.rs", 1), p("src/six.rs", 2),
                               p("src/six.rs", 3), p("src/six.rs", 4), p("untracked.txt", 1)));
}

// A tracked hidden file is grepped as git greps it, and an indexed hidden
// file of a plain folder as the index lists it; only read_file refuses them.
TEST_F(GrepTest, HiddenFilesAreGreppedAsTheFolderHoldsThem) {
  auto code = repo("code", {{".github/workflows/ci.yml", "run: needle\n"}, {".gitignore", "# needle\n"}});
  auto notes = plain("notes", {{".drafts/plan.md", "the needle plan\n"}, {"a.md", "needle\n"}});
  auto ids = values_of(grep({{"pattern", "needle"}}), "id");
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre("local:" + (code / ".github/workflows/ci.yml").string() + ":1",
                               "local:" + (code / ".gitignore").string() + ":1",
                               "local:" + (notes / ".drafts/plan.md").string() + ":1",
                               "local:" + (notes / "a.md").string() + ":1"));
}

// A text file with a byte that is not UTF-8 is read as the import reads it,
// the byte replaced; a file with a NUL is text when it is valid UTF-8, and
// binary (no hit) when it also holds a byte that is not.
TEST_F(GrepTest, AStrayByteIsReplacedAndANulIsTextInValidUtf8) {
  auto root = plain("notes", {{"latin.txt", "caf\xe9 au lait\nnothing\nAU LAIT again\n"},
                              {"late-nul.txt", std::string(9000, 'x') + "\nau lait" + std::string(1, '\0') + "\n"},
                              {"nul.txt", std::string("\0au lait\n", 9)},
                              {"binary.txt", std::string("\0au lait\n", 9) + std::string(300'000, 'y') + "\xff\n"},
                              {"cut.txt", std::string("\0au lait\n", 9) + "\xc3"}});
  Json hits = grep({{"pattern", "au lait"}});
  EXPECT_THAT(
      values_of(hits, "id"),
      ElementsAre("local:" + (root / "latin.txt").string() + ":1", "local:" + (root / "latin.txt").string() + ":3",
                  "local:" + (root / "late-nul.txt").string() + ":2", "local:" + (root / "nul.txt").string() + ":1"));
  EXPECT_THAT(values_of(hits, "text"), ElementsAre("caf\xef\xbf\xbd au lait", "AU LAIT again",
                                                   "au lait" + std::string(1, '\0'), std::string("\0au lait", 8)));
}

// One deadline for the whole call: a folder it stops keeps what it found and
// is named, the folders it leaves unstarted are named too, and the page
// command's answer then says it is partial.
TEST_F(GrepTest, OneDeadlineForTheWholeCallNamesWhatItLeft) {
  auto slow = dir_.path() / "a-slow";  // folders are searched in the order of their paths
  std::filesystem::create_directories(slow / ".git");
  write_file(slow / "a.txt", "needle here\n");
  add_root(slow);
  auto code = repo("b-code", {{"a.txt", "needle\n"}});
  auto notes = plain("c-notes", {{"a.txt", "needle\n"}});
  // A git that names one line and then outlasts the deadline.
  auto bin = dir_.path() / "bin";
  write_file(bin / "git", "#!/bin/sh\nprintf 'a.txt\\000%s\\000%s\\n' 1 'x'\nexec sleep 300\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  {
    ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    auto cut = grep_sources(store_access_, "needle", std::nullopt, std::chrono::milliseconds(2000));
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_THAT(values_of(grep_hits_json(cut->hits), "text"), ElementsAre("needle here"));
    EXPECT_THAT(cut->cut, ElementsAre(slow.string()));
    EXPECT_THAT(cut->unsearched, ElementsAre(code.string(), notes.string()));
    Json page = grep_answer_json(*cut);
    ASSERT_TRUE(page.is_object()) << page;
    EXPECT_EQ(page.at("hits"), grep_hits_json(cut->hits));
    EXPECT_EQ(page.at("partial"), "This answer is partial: the search was stopped after 2 seconds in the middle of " +
                                      slow.string() + ", before " + code.string() + ", " + notes.string() +
                                      " could be searched, so the lines found by then are all it holds, and more "
                                      "may match.");
  }
  index_exec("DELETE FROM roots WHERE path LIKE '%slow'");
  auto whole = grep_sources(store_access_, "needle", std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->cut.empty() && whole->unsearched.empty());
  EXPECT_EQ(grep_partial_note(*whole), "");
  EXPECT_EQ(values_of(grep_answer_json(*whole), "line"), (std::vector<std::string>{"1", "1"}));
}

// git only names files and lines: each line is read again from the file,
// opened as read_file opens files, and a line git names that the file does
// not hold (a file swapped since, a link out of the folders) is dropped.
TEST_F(GrepTest, NoTextGitReadIsHandedOut) {
  auto code = dir_.path() / "code";
  std::filesystem::create_directories(code / ".git");
  write_file(code / "a.txt", "first\nthe needle here\nthird\n");
  write_file(code / "b.txt", "no match in it\n");
  write_file(dir_.path() / "outside.txt", "needle outside\n");
  std::filesystem::create_symlink(dir_.path() / "outside.txt", code / "link.txt");
  add_root(code);
  auto bin = dir_.path() / "bin";
  const std::string record = "printf '%s\\000%s\\000%s\\n' ";
  write_file(bin / "git", "#!/bin/sh\ncase \"$*\" in *ls-files*) exit 0;; esac\n" + record +
                              "a.txt 2 'SECRET needle from git'\n" + record + "a.txt 3 'needle'\n" + record +
                              "b.txt 1 'needle'\n" + record + "link.txt 1 'needle outside'\n" + record +
                              "gone.txt 1 'needle'\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
  Json hits = grep({{"pattern", "NEEDLE"}});
  EXPECT_EQ(dump_json(hits), R"([{"id":"local:)" + (code / "a.txt").string() +
                                 R"(:2","line":2,"source":{"kind":"local","ref":")" + (code / "a.txt").string() +
                                 R"(","title":"a.txt"},"text":"the needle here"}])");
}

// A repository git refuses (here its .git names no repository) is searched
// as a plain folder: the files the index lists for it.
// The launch log gives git's reason as git writes it, whatever language the
// session that started Korvel asks for.
TEST_F(GrepTest, ARepositoryGitRefusesIsScannedAsAPlainFolder) {
  auto root = plain("refused", {{"a.txt", "the needle\n"}, {"b.md", "x\nNeedle two\n"}});
  write_file(root / ".git", "gitdir: " + (dir_.path() / "no-such-repository").string() + "\n");
  ScopedEnv lang("LANG", "C.UTF-8"), language("LANGUAGE", "de");
  EXPECT_THAT(values_of(grep({{"pattern", "needle"}}), "text"), ElementsAre("the needle", "Needle two"));
  EXPECT_THAT(read_file(dir_.path() / "launch.log"),
              HasSubstr("search: git cannot search " + root.string() + " (fatal: not a git repository:"));
}

TEST_F(GrepTest, FolderAndTotalLimits) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += "needle " + std::to_string(i) + "\n";
  auto many = [&](int files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < files; ++i) out.push_back({"f" + std::to_string(i) + ".txt", five});
    return out;
  };
  plain("big", many(13));  // 52 hits at 4 per file: 40 kept
  EXPECT_EQ(grep({{"pattern", "NEEDLE"}, {"project", "big"}}).size(), 40u);
  plain("one", many(8));  // 32 each at 4 per file
  plain("two", many(8));
  plain("three", many(8));
  repo("gitbig", many(13));
  EXPECT_EQ(grep({{"pattern", "needle"}, {"project", "gitbig"}}).size(), 40u);
  // big (40) ends the search at once; without it one + two gather 64.
  EXPECT_EQ(grep({{"pattern", "needle"}}).size(), 40u);
  index_exec("DELETE FROM roots WHERE path LIKE '%big'");
  EXPECT_EQ(grep({{"pattern", "needle"}}).size(), 64u);
  EXPECT_EQ(grep({{"pattern", "needle"}, {"project", "nowhere"}}), Json::array());
}

TEST_F(GrepTest, AnEmptyPatternGivesTheFirstFourLinesOfEachFile) {
  auto root = plain("p", {{"a.txt", "1\n2\n3\n4\n5\n"}, {"b.txt", "only\n"}, {"empty.txt", ""}});
  EXPECT_THAT(values_of(grep({{"pattern", ""}}), "text"), ElementsAre("1", "2", "3", "4", "only"));
  EXPECT_TRUE(std::filesystem::exists(root));
}

TEST_F(GrepTest, ANamedPipeInTheIndexIsSkippedNotWaitedOn) {
  auto root = plain("p", {{"a.txt", "needle\n"}});
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  add_file(root, root / "pipe.txt");
  EXPECT_THAT(values_of(grep({{"pattern", "needle"}}), "line"), ElementsAre("1"));
}

TEST(ScanFiles, ManyFilesAnswerAsReadingThemOneByOne) {
  TempDir dir;
  std::mt19937 rng(2024);
  std::vector<std::string> paths;
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> model;  // each file's matching lines
  for (int f = 0; f < 300; ++f) {
    std::string content;
    model.emplace_back();
    int lines = static_cast<int>(rng() % 12);
    for (int l = 1; l <= lines; ++l) {
      bool hit = rng() % 40 == 0;
      std::string line = hit ? "a Needle " + std::to_string(f) : "hay " + std::to_string(l);
      if (hit) model.back().push_back({static_cast<std::uint64_t>(l), line});
      content += line + "\n";
    }
    paths.push_back((dir / ("f" + std::to_string(f))).string());
    write_file(paths.back(), content);
  }
  for (std::size_t max_hits : {0u, 1u, 5u, 40u, 100000u}) {
    std::vector<std::string> expected;
    for (std::size_t f = 0; f < model.size(); ++f) {
      for (std::size_t h = 0; h < model[f].size() && h < kGrepHitsPerFile && expected.size() < max_hits; ++h)
        expected.push_back(paths[f] + ":" + std::to_string(model[f][h].first) + ":" + model[f][h].second);
    }
    std::vector<std::string> got;
    for (const auto& hit : scan_files(paths, "needle", max_hits, {dir.path().string()}).hits)
      got.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + hit.text);
    EXPECT_EQ(got, expected) << "max " << max_hits;
  }
}

// What reading each file whole gives: its bytes decoded with invalid ones
// replaced, split into lines, each lowered whole; no hit from a binary file
// (a NUL among its first bytes, and bytes that are not UTF-8).
std::vector<std::string> whole_file_hits(const std::vector<std::string>& paths, const std::string& pattern) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const std::string bytes = read_file(path);
    if (bytes.substr(0, 8000).find('\0') != std::string::npos && !is_valid_utf8(bytes)) continue;
    const std::string text = lossy_utf8(bytes);
    auto lines = split_line_views(text);
    std::size_t in_file = 0;
    for (std::size_t i = 0; i < lines.size() && in_file < kGrepHitsPerFile; ++i) {
      if (lower_full(lines[i]).find(pattern) == std::string::npos) continue;
      out.push_back(path + ":" + std::to_string(i + 1) + ":" + std::string(first_chars(trim_white(lines[i]), 240)));
      ++in_file;
    }
  }
  return out;
}

// Files of long and short lines, stray bytes, CRLF ends and letters whose
// lower case is longer or depends on their neighbours, against reading each
// file whole: the streamed scan finds the same lines, with the same text,
// whatever a line's length against the block it is read in.
TEST(ScanFiles, StreamedFindsWhatReadingEachFileWholeFinds) {
  TempDir dir;
  std::mt19937 rng(47);
  const std::vector<std::string> pieces = {"needle", "NEEDLE", "neeDLE", "Café", "CAFÉ",     "ΣΑΣ ",  "σας",
                                           "İ",      " ",      "\t",     "\r",   "\xff",     "\xe9",  "é",
                                           "x",      ".",      ",",      "'",    "\xe2\x82", "\u3000"};
  auto run_of = [&](char c) { return std::string(static_cast<std::size_t>(rng() % (kScanBlockBytes + 5000)), c); };
  std::vector<std::string> paths;
  for (int f = 0; f < 40; ++f) {
    std::string content;
    const int lines = static_cast<int>(rng() % 30);
    for (int l = 0; l < lines; ++l) {
      const int words = static_cast<int>(rng() % 12);
      for (int w = 0; w < words; ++w) {
        switch (rng() % 200) {
          case 0:
            content += run_of('a');
            break;  // longer than a block, with no place to cut
          case 1:
            content += run_of(' ');
            break;
          case 2:
            content += run_of('7');
            break;
          default:
            content += pieces[rng() % pieces.size()];
        }
      }
      content += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    if (rng() % 4 == 0 && !content.empty()) content.pop_back();  // no line break at the end
    paths.push_back((dir / ("f" + std::to_string(f))).string());
    write_file(paths.back(), content);
  }
  for (const std::string pattern : {"needle", "café", "σας", "i̇", "a needle", "\xef\xbf\xbd", "needle\r", ""}) {
    std::vector<std::string> got;
    for (const auto& hit : scan_files(paths, pattern, SIZE_MAX, {dir.path().string()}).hits)
      got.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + hit.text);
    const auto expected = whole_file_hits(paths, pattern);
    auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_TRUE(g == got.end() && e == expected.end())
        << "pattern " << dump_json(pattern) << ": scanned " << (g == got.end() ? "<end>" : dump_json(g->substr(0, 120)))
        << ", read whole " << (e == expected.end() ? "<end>" : dump_json(e->substr(0, 120)));
  }
}

TEST(GitGrep, StopsReadingOnceTheAnswerIsFullAndFailsWithoutGit) {
  TempDir dir;
  ScopedEnv global("GIT_CONFIG_GLOBAL", (dir.path() / "none").c_str());
  auto run = run_process({"git", "-C", dir.path().string(), "init", "-q"});
  ASSERT_TRUE(run && run->ok());
  for (int i = 0; i < 200; ++i) write_file(dir / ("f" + std::to_string(i)), "hit\nhit\n");
  ASSERT_TRUE(run_process({"git", "-C", dir.path().string(), "add", "-A"}));
  auto hits = git_grep_folder(dir.path().string(), "HIT", 7, {dir.path().string()});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->hits.size(), 7u);
  EXPECT_FALSE(hits->cut);

  ScopedEnv path("PATH", dir.path().c_str());  // no git on the search path
  auto missing = git_grep_folder(dir.path().string(), "x", 40, {dir.path().string()});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace korvel::testing
