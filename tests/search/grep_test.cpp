#include <sys/stat.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "search/grep.h"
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

  // A git repository with the files staged (git grep searches tracked files).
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
                                   {"binary.bin", std::string("caf\xc3\xa9 \xff\xfe\n", 9)},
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
  // An untracked file in a repository is not searched, nor scanned.
  write_file(root / "untracked.txt", "parse\n");
  add_file(root, root / "untracked.txt");
  Json hits = grep({{"pattern", "Parse"}});
  ASSERT_TRUE(hits.is_array()) << hits;
  auto ids = values_of(hits, "id");
  std::sort(ids.begin(), ids.end());
  auto p = [&](const std::string& rel, int line) {
    return "local:" + (root / rel).string() + ":" + std::to_string(line);
  };
  EXPECT_THAT(ids, ElementsAre(p("a:b.txt", 1), p("résumé.txt", 1), p("src/six.rs", 1), p("src/six.rs", 2),
                               p("src/six.rs", 3), p("src/six.rs", 4)));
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
    for (const auto& hit : scan_files(paths, "needle", max_hits, {dir.path().string()}))
      got.push_back(hit.path + ":" + std::to_string(hit.line) + ":" + hit.text);
    EXPECT_EQ(got, expected) << "max " << max_hits;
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
  EXPECT_EQ(hits->size(), 7u);

  ScopedEnv path("PATH", dir.path().c_str());  // no git on the search path
  auto missing = git_grep_folder(dir.path().string(), "x", 40, {dir.path().string()});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace korvel::testing
