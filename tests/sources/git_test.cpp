// git_output reads paths as they are named: a name outside ASCII comes back
// in its own bytes, never as git's quoted octal escapes, whatever the
// repository's configuration says; or, when asked, as that configuration
// has git write it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sources/git.h"
#include "sources/git_fixture.h"

namespace korvel {
namespace {

using testing::GitSandbox;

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

}  // namespace
}  // namespace korvel
