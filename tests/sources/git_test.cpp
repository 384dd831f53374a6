// git_output reads paths as they are named: a name outside ASCII comes back
// in its own bytes, never as git's quoted octal escapes, whatever the
// repository's configuration says.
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
  EXPECT_EQ(git_output(repo, {"ls-files"}), "naïve plan.md\nÜbersicht.md\n");
}

}  // namespace
}  // namespace korvel
