/*
 * Builds one small folder tree and questions it twice: find_repo_root climbs from a path to the
 * nearest folder with a .git entry, while is_git_repo judges only the folder it is given.
 */
#include "history/repo.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FindRepoRoot, NearestFolderWithAGitEntry) {
  TempDir dir;
  auto outer = dir / "outer";
  std::filesystem::create_directories(outer / ".git");
  std::filesystem::create_directories(outer / "src" / "deep");
  write_file(outer / "src" / "deep" / "file.cc", "");
  auto nested = outer / "vendor" / "lib";
  std::filesystem::create_directories(nested / "src");
  write_file(nested / ".git", "gitdir: ../../.git/modules/lib\n");  // a worktree or submodule file
  auto dangling = dir / "dangling";
  std::filesystem::create_directories(dangling);
  // The link exists but its target does not, so the entry must not count as a repository.
  std::filesystem::create_symlink(dir / "nowhere", dangling / ".git");

  EXPECT_EQ(find_repo_root(outer / "src" / "deep" / "file.cc"), outer);
  EXPECT_EQ(find_repo_root(outer / "src" / "deep/"), outer);
  EXPECT_EQ(find_repo_root(outer), outer);
  EXPECT_EQ(find_repo_root(nested / "src"), nested);
  EXPECT_EQ(find_repo_root(outer / "missing" / "child"), outer);  // walks up through names that do not exist
  EXPECT_EQ(find_repo_root(dangling), std::nullopt);
  // Holds only while no folder above the temporary directory has a .git entry, since the climb
  // goes on past it.
  EXPECT_EQ(find_repo_root(dir.path()), std::nullopt);

  EXPECT_EQ(is_git_repo(outer), "repo");
  EXPECT_EQ(is_git_repo(nested), "repo");
  EXPECT_EQ(is_git_repo(dangling), "local");
  EXPECT_EQ(is_git_repo(outer / "src"), "local");
}

}  // namespace
}  // namespace korvel
