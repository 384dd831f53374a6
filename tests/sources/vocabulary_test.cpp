/*
 * Checks how the names in a folder or Git repository become lookup terms, from splitting one name
 * into words up to gathering the terms of several roots, and how Git output is read as lines. The
 * word list holds words to leave out, and its path is state shared by the whole process, so the
 * list tests set it before they split or gather anything. Repositories are real ones made in a
 * sandbox, and the terms are mostly compared as rendered text, which makes their order and repeats
 * part of the check.
 */
#include "sources/vocabulary.h"
#include "sources/vocabulary_test_hooks.h"

#include <gtest/gtest.h>

#include "sources/git_fixture.h"
#include "sources/show_terms.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::show;
using testing::TempDir;
using testing::write_file;

using Words = std::vector<std::string>;

// Installs a word list for the test and puts the default back afterwards.
class WordListTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Sets the path on each call as well as writing the file, because a test may have pointed it
  // elsewhere in between.
  void use_words(const std::string& content) {
    write_file(dir / "words", content);
    set_word_list_path(dir / "words");
  }
  void TearDown() override { set_word_list_path(kDefaultWordList); }
};

TEST_F(WordListTest, SplitIdentifierWithAndWithoutAList) {
  struct Case {
    std::string name;
    Words with_list, without_list;
  };
  // Words of three characters or fewer go even without a list: "feature/add-login" loses "add",
  // and "lib.rs" leaves nothing. Length counts characters, not bytes, and a change of case does
  // not split a word.
  const Case cases[] = {
      {"feature/add-login", {}, {"feature", "login"}},
      {"parseConfigFile.ts", {"parseConfigFile"}, {"parseConfigFile"}},
      {"lib.rs", {}, {}},
      {"README.md", {"README"}, {"README"}},
      {"q3-roadmap.md", {"roadmap"}, {"roadmap"}},
      {"v2024_Release--notes", {"v2024", "Release"}, {"v2024", "Release", "notes"}},
      {"Naïve-café", {"Naïve", "café"}, {"Naïve", "café"}},
  };
  // The capital in "Feature" and the carriage return after "login" must not stop either word from
  // matching.
  use_words("Feature\nlogin\r\nnotes\nadd\n");
  for (const auto& c : cases) EXPECT_EQ(split_identifier(c.name), c.with_list) << c.name;
  set_word_list_path(dir / "missing");
  for (const auto& c : cases) EXPECT_EQ(split_identifier(c.name), c.without_list) << c.name;
  use_words("login\n\xff\xfe\n");  // not UTF-8: the whole list is ignored
  EXPECT_EQ(split_identifier("feature/add-login"), (Words{"feature", "login"}));
}

TEST_F(WordListTest, RepoTermsInOrder) {
  use_words("feature\n");
  GitSandbox sandbox;
  const fs::path repo = sandbox.path() / "myrepo";
  GitSandbox::init(repo);
  // The commit comes before the branch, since Git cannot branch from a repository without one.
  GitSandbox::commit(repo, "c1", {{"README.md", "x"}, {"src/lib.rs", "x"}, {"docs/planning/q3-roadmap.md", "x"}},
                     "a@example.com", "2024-05-01T10:00:00+00:00");
  GitSandbox::git(repo, {"branch", "feature/add-login"});
  const std::string r = repo.string();
  // Each branch or file gives its full text first, then its words, all leading to the full name or
  // path. A file's bare name comes between, so a top-level file shows twice, and folder names such
  // as "planning" are not split.
  EXPECT_EQ(show(repo_terms(r)), "project myrepo -> " + r +
                                     "\n"
                                     "branch feature/add-login -> feature/add-login\n"
                                     "branch login -> feature/add-login\n"
                                     "branch main -> main\n"
                                     "branch main -> main\n"
                                     "file README.md -> README.md\n"
                                     "file README.md -> README.md\n"
                                     "file README -> README.md\n"
                                     "file docs/planning/q3-roadmap.md -> docs/planning/q3-roadmap.md\n"
                                     "file q3-roadmap.md -> docs/planning/q3-roadmap.md\n"
                                     "file roadmap -> docs/planning/q3-roadmap.md\n"
                                     "file src/lib.rs -> src/lib.rs\n"
                                     "file lib.rs -> src/lib.rs\n");
}

TEST_F(WordListTest, QuotedNonAsciiPathsKeepGitsQuoting) {
  use_words("");
  GitSandbox sandbox;
  const fs::path repo = sandbox.path() / "r";
  GitSandbox::init(repo);
  GitSandbox::commit(repo, "c1", {{"café.md", "x"}}, "a@example.com", "2024-05-01T10:00:00+00:00");
  auto terms = repo_terms(repo.string());
  // project, branch main and its word, then path, name and one word ("md\"" is too short).
  ASSERT_EQ(terms.size(), 6u);
  // Git writes é as its two UTF-8 bytes in octal, 303 and 251, inside quotes.
  EXPECT_EQ(terms[3].text, "\"caf\\303\\251.md\"");
  EXPECT_EQ(terms[4].text, terms[3].text);
  // The split at the dot leaves the opening quote on the word.
  EXPECT_EQ(terms[5].text, "\"caf\\303\\251");
}

TEST_F(WordListTest, PlainFolderAndVaultTermsGathered) {
  use_words("");
  GitSandbox sandbox;  // isolates git from the user's configuration
  const fs::path plain = sandbox.path() / "plain";
  write_file(plain / "People" / "Jane Doe.md", "");
  // Without a repository only the project term remains; the note under People is picked up by the
  // gathering below.
  EXPECT_EQ(show(repo_terms(plain.string())), "project plain -> " + plain.string() + "\n");
  // A root that does not exist still gives its project term.
  EXPECT_EQ(show(gather_root_terms({plain.string(), (sandbox.path() / "missing").string()})),
            "project plain -> " + plain.string() +
                "\nperson Jane Doe -> person:jane-doe\n"
                "project missing -> " +
                (sandbox.path() / "missing").string() + "\n");
}

TEST(RunGit, TrimsAndDropsEmptyLinesAndFailsEmpty) {
  GitSandbox sandbox;
  const fs::path repo = sandbox.path() / "r";
  GitSandbox::init(repo);
  GitSandbox::commit(repo, "c1", {{"a.md", "x"}}, "a@example.com", "2024-05-01T10:00:00+00:00");
  // The format yields a padded "c1" and then a blank line, so both trimming and dropping are
  // exercised.
  EXPECT_EQ(run_git(repo, {"log", "--format=  %s  %n"}), Words{"c1"});
  EXPECT_TRUE(run_git(repo, {"no-such-command"}).empty());
  EXPECT_TRUE(run_git(sandbox.path() / "missing", {"ls-files"}).empty());
}

}  // namespace
}  // namespace korvel
