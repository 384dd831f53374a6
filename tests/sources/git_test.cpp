// git_output reads paths as they are named: a name outside ASCII comes back
// in its own bytes, never as git's quoted octal escapes, whatever the
// repository's configuration says; or, when asked, as that configuration
// has git write it. Every git call runs in one locale, whatever Korvel
// inherited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sources/git.h"
#include "sources/git_fixture.h"
#include "sources/roots.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::ScopedEnv;

TEST(GitOutput, PathsOutsideAsciiComeAsTheyAreNamed) {
  GitSandbox sandbox;
  const std::filesystem::path repo = sandbox.path() / "r";
  GitSandbox::init(repo);
  GitSandbox::git(repo, {"config", "core.quotePath", "true"});
  GitSandbox::commit(repo, "c1", {{"naïve plan.md", "x"}, {"Übersicht.md", "y"}}, "a@example.com",
                     "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(git_output(repo, {"ls-files"}, GitPaths::kOwnBytes), "naïve plan.md\nÜbersicht.md\n");
  EXPECT_EQ(git_output(repo, {"ls-files"}, GitPaths::kAsConfigured),
            "\"na\\303\\257ve plan.md\"\n\"\\303\\234bersicht.md\"\n");
  EXPECT_EQ(git_output(repo, GitCall{.args = {"log", "--stdin", "--no-walk", "--format=%s"}, .input = "HEAD"},
                       GitPaths::kOwnBytes),
            "c1\n");
  EXPECT_EQ(git_output(repo, {"no-such-command"}, GitPaths::kOwnBytes), "");
}

// The locale a caller may hand Korvel: none at all (the C locale, as an MCP
// client that passes only HOME LOGNAME PATH SHELL TERM USER leaves it), or a
// desktop session's with a language that translates git's messages.
struct InheritedLocale {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;  // a null value: unset
};

// Every git of the index (the listing, the history's calls, a call that
// fails) runs with LC_ALL=C.UTF-8 and no LANGUAGE, seen by a git first on
// PATH that notes both and runs the real one; a failure's message is git's
// own, untranslated.
TEST(GitOutput, EveryCallRunsInOneLocaleWhateverKorvelInherited) {
  GitSandbox sandbox;
  const fs::path repo = sandbox.path() / "r";
  GitSandbox::init(repo);
  GitSandbox::commit(repo, "c1", {{"docs/Müller.md", "x"}, {"a b \"q\".md", "y"}}, "a@example.com",
                     "2024-05-01T10:00:00+00:00");
  const fs::path noted = sandbox.path() / "locales", program = sandbox.path() / "bin" / "git";
  testing::write_file(program, "#!/bin/sh\nprintf '%s|%s\\n' \"${LC_ALL-unset}\" \"${LANGUAGE-unset}\" >> '" +
                                   noted.string() + "'\nexec /usr/bin/git \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  ScopedEnv path("PATH", (program.parent_path().string() + ":" + std::getenv("PATH")).c_str());
  const InheritedLocale cases[] = {
      {"bare", {{"LC_ALL", nullptr}, {"LANG", nullptr}, {"LANGUAGE", nullptr}, {"LC_CTYPE", nullptr}}},
      {"desktop", {{"LC_ALL", nullptr}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}, {"LC_CTYPE", "C.UTF-8"}}},
      {"C", {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}, {"LC_CTYPE", nullptr}}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> inherited;
    for (const auto& [name, value] : c.env) inherited.push_back(std::make_unique<ScopedEnv>(name, value));
    testing::write_file(noted, "");
    EXPECT_EQ(git_ls_files(repo), (std::vector<fs::path>{repo / "a b \"q\".md", repo / "docs/Müller.md"})) << c.name;
    EXPECT_EQ(git_output(repo, {"log", "--format=%s"}, GitPaths::kOwnBytes), "c1\n") << c.name;
    auto refused = run_git_call(GitCall{.args = {"-C", repo.string(), "checkout", "no-such-branch"}});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_THAT(refused.error().message, ::testing::HasSubstr("error: pathspec 'no-such-branch'")) << c.name;
    EXPECT_EQ(testing::read_file(noted), "C.UTF-8|\nC.UTF-8|\nC.UTF-8|\n") << c.name;
  }
}

}  // namespace
}  // namespace korvel
