/*
 * Checks how source folders are listed and named, and which of their files get read. Names come
 * from names.json in the folder that KORVEL_DATA points to. They are cached after the first read,
 * and a write refreshes the cache, so the order of reads and writes matters in those tests. File
 * listing builds up from is_indexable, which judges one path, through walk_dir, which applies such
 * rules to a tree and sets nested repositories apart, to git_ls_files, which asks git and falls
 * back to the walk. The tests work on real temporary folders and real or scripted git commands.
 */
#include "sources/roots.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/threads.h"
#include "sources/git.h"
#include "sources/git_test_hooks.h"
#include "sources/git_fixture.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps the order of the input, so callers can check listing order. The path is cut by its text
// alone, without resolving links.
std::vector<std::string> relative(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.lexically_relative(root).string());
  return out;
}

TEST(ListRootPaths, ReadsEveryRowAndNeverFails) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  EXPECT_TRUE(list_root_paths(*db).empty());  // no table: empty, not an error
  ASSERT_TRUE(db->exec("CREATE TABLE roots (path TEXT); INSERT INTO roots VALUES ('/a'), ('/b');"));
  auto paths = list_root_paths(*db);
  // Sorted first, because the test relies on no particular row order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(db->exec("INSERT INTO roots VALUES (NULL);"));
  // One row with a NULL path empties the whole result, even though /a and /b are still in the
  // table. A caller can't tell this from having no roots.
  EXPECT_TRUE(list_root_paths(*db).empty());
}

class NamesTest : public ::testing::Test {
 protected:
  // Declared before the environment override, which reads its path when it is constructed. Members
  // are destroyed in reverse order, so the override ends before the folder does.
  TempDir dir;
  testing::ScopedEnv data{"KORVEL_DATA", dir.path().c_str()};
  fs::path names_file() const { return dir.path() / "names.json"; }
};

TEST_F(NamesTest, OwnNamesWithoutNamesFile) {
  // The name is the last part of the path. A trailing slash or a final "." is passed over, so
  // "/a/b/." gives "b", but a final ".." gives no name at all instead of the parent's.
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/u/code/app", "app"},
      {"/Users/u/code/app/", "app"},
      {"/", ""},
      {"/a/b/..", ""},
      {"", ""},
      {"/a/b/.", "b"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(project_name(path), name) << path;
}

TEST_F(NamesTest, RenameWritesOneMemberAndIsSeenAtOnce) {
  ASSERT_TRUE(write_names_file("/x/app", "App Two"));
  EXPECT_EQ(project_name("/x/app"), "App Two");
  // The exact text is compared: two spaces of indentation and no newline at the end.
  EXPECT_EQ(read_file(names_file()), "{\n  \"/x/app\": \"App Two\"\n}");
  ASSERT_TRUE(write_names_file("/y/lib", "Library"));
  // The second write keeps the member of the first, so a write adds to the file rather than
  // replacing its contents.
  EXPECT_EQ(read_file(names_file()), "{\n  \"/x/app\": \"App Two\",\n  \"/y/lib\": \"Library\"\n}");
}

TEST_F(NamesTest, OwnNameOrNoNameRemovesTheMember) {
  ASSERT_TRUE(write_names_file("/x/app", "app"));
  EXPECT_FALSE(fs::exists(names_file()));  // nothing to remove: not even created
  ASSERT_TRUE(write_names_file("/x/app", std::nullopt));
  EXPECT_FALSE(fs::exists(names_file()));
  ASSERT_TRUE(write_names_file("/x/app", "Other"));
  ASSERT_TRUE(write_names_file("/x/app", "app"));
  // Removing the last member leaves an empty object. The file itself is not deleted.
  EXPECT_EQ(read_file(names_file()), "{}");
  EXPECT_EQ(project_name("/x/app"), "app");
}

TEST_F(NamesTest, CanonicalPathIsFoundThroughALink) {
  fs::create_directories(dir / "real" / "proj");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The path to the temporary folder may itself contain links, so the key is stored in its
  // resolved form.
  fs::path canonical = fs::canonical(dir / "real" / "proj");
  ASSERT_TRUE(write_names_file(canonical, "Named"));
  // The path through the link has no entry of its own. The name is found only because link/proj
  // resolves to real/proj.
  EXPECT_EQ(project_name(dir / "link" / "proj"), "Named");
  // This folder doesn't exist, so it can't be resolved. The name falls back to the last part of
  // the path.
  EXPECT_EQ(project_name(dir / "link" / "other"), "other");
}

TEST_F(NamesTest, MalformedFilesFallBackToOwnNames) {
  // In order: a value that is not a string, an array instead of an object, text after the closing
  // brace, an empty file, and a byte that is not valid UTF-8. None of them may give a name or an
  // error, not even the third, whose object is well formed.
  const char* bad[] = {"{\"/x/app\": 3}", "[\"/x/app\"]", "{\"/x/app\": \"A\"} x", "", "\xff"};
  int n = 0;
  for (const char* content : bad) {
    // A fresh data directory each time: a read is cached per names file.
    TempDir other;
    // Overrides the fixture's data folder for this round only.
    testing::ScopedEnv env("KORVEL_DATA", other.path().c_str());
    write_file(other / "names.json", content);
    EXPECT_EQ(project_name("/x/app"), "app") << n++;
    // The malformed file is replaced by the next write.
    ASSERT_TRUE(write_names_file("/y/b", "B"));
    EXPECT_EQ(read_file(other / "names.json"), "{\n  \"/y/b\": \"B\"\n}");
  }
}

TEST_F(NamesTest, DuplicateKeysKeepTheLastAndHandEditsAreUnseen) {
  // White space around the object is accepted, and of two members with the same key the later one
  // wins.
  write_file(names_file(), " \t\n{\"/x/app\": \"First\", \"/x/app\": \"Second\"}\n");
  EXPECT_EQ(project_name("/x/app"), "Second");
  write_file(names_file(), "{\"/x/app\": \"Edited\"}");
  EXPECT_EQ(project_name("/x/app"), "Second");  // served from the cache
  // A write reads the file again before changing it. That keeps the hand edit from being
  // overwritten by stale cached names, and it brings the edit into the cache.
  ASSERT_TRUE(write_names_file("/y/b", "B"));
  EXPECT_EQ(project_name("/x/app"), "Edited");
}

TEST_F(NamesTest, RewriteIsAtomicAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(write_names_file("/x/app", "App"));
  ASSERT_TRUE(write_names_file("/x/app", "App 2"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename().string());
  // Any temporary file used for writing would have to be in another folder or gone by now, as only
  // the final file is left.
  EXPECT_EQ(entries, std::vector<std::string>{"names.json"});
}

TEST_F(NamesTest, FailedWriteIsReportedAndCacheKept) {
  ASSERT_TRUE(write_names_file("/x/app", "App"));
  // A folder in the file's place makes the rename fail, even for root.
  fs::remove(names_file());
  // This makes names.json a folder with something in it, which a file can't be renamed over.
  fs::create_directories(names_file() / "blocker");
  auto st = write_names_file("/x/app", "Changed");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("names.json"), std::string::npos);
  // The cache takes a new name only once the write has succeeded, so a failed rename is not shown
  // as if it had worked.
  EXPECT_EQ(project_name("/x/app"), "App");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"names.json"});  // the temporary file is gone
}

// Each write reads the whole file, changes one member and writes it all back. Unless those steps
// run as one unit, two threads could start from the same contents and the later write would drop
// the other's name.
TEST_F(NamesTest, ConcurrentRenamesAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([i] { ASSERT_TRUE(write_names_file("/p/" + std::to_string(i), "N" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  auto json = parse_json(read_file(names_file()));
  ASSERT_TRUE(json);
  // One member for each of the 16 threads. A lower count means that an update was lost.
  EXPECT_EQ(json->size(), 16u);
}

TEST(IsIndexable, Rules) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  // The limit for ordinary files is 256 * 1024 = 262144 bytes and is inclusive: this file passes
  // and the next, one byte longer, doesn't. The PDF has 30 * 1024 * 1024 bytes and passes, so PDFs
  // have a larger limit.
  write_file(root / "exact.md", std::string(262'144, 'a'));
  write_file(root / "over.md", std::string(262'145, 'a'));
  write_file(root / "big.pdf", std::string(31'457'280, 'a'));
  write_file(root / "Build" / "ok.ts", "x");
  for (const char* name : {"README.MD", "notes.tar.md", ".env.md", "node_modules/x.md", ".github/y.md", "dist/a.js",
                           "src/main.rs", "a.exe", "noext", "x.PY", "Makefile.", "sub/.hidden/z.md", "venvs/ok.py"})
    write_file(root / name, "x");
  fs::create_symlink(root / "exact.md", root / "link.md");

  // The last extension decides, in upper or lower case, so notes.tar.md and x.PY pass, while noext
  // and "Makefile." have none to match. A hidden or skipped folder anywhere on the way rules a
  // file out. A link is refused even when its target would pass, and so are a missing file and a
  // folder.
  const std::pair<std::string, bool> cases[] = {
      {"exact.md", true},      {"over.md", false},     {"big.pdf", true},     {"Build/ok.ts", true},
      {"README.MD", true},     {"notes.tar.md", true}, {".env.md", false},    {"node_modules/x.md", false},
      {".github/y.md", false}, {"dist/a.js", false},   {"src/main.rs", true}, {"a.exe", false},
      {"noext", false},        {"x.PY", true},         {"Makefile.", false},  {"sub/.hidden/z.md", false},
      {"venvs/ok.py", true},   {"link.md", false},     {"missing.md", false}, {"Build", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_indexable(root, root / name), want) << name;
  // A file outside the root is never indexable, whatever its name.
  EXPECT_FALSE(is_indexable(root, dir.path() / "elsewhere.md"));
  // When the root is the file itself, no path is left below the root to judge.
  EXPECT_FALSE(is_indexable(root / "exact.md", root / "exact.md"));
  EXPECT_TRUE(is_indexable(root.string() + "/", root / "exact.md"));
}

TEST(WalkDir, SkipsLinksHiddenAndNestedRepositories) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a.md", "x");
  write_file(root / "code" / "b.py", "x");
  write_file(root / "node_modules" / "c.js", "x");
  write_file(root / ".obsidian" / "d.md", "x");
  // A .git folder marks a nested repository here, and a .git file does so further down. Both kinds
  // are reported in repos, and their files are left out of the listing.
  write_file(root / "nested" / ".git" / "HEAD", "ref");
  write_file(root / "nested" / "e.md", "x");
  write_file(root / "gitfile" / ".git", "gitdir: elsewhere");
  write_file(root / "gitfile" / "f.md", "x");
  // If links were followed, code/b.py would be listed a second time under linked.
  fs::create_directory_symlink(root / "code", root / "linked");
  std::vector<fs::path> repos;
  auto files = walk_dir(root, root, repos);
  auto names = relative(root, files);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "code/b.py"}));
  std::sort(repos.begin(), repos.end());
  EXPECT_EQ(repos, (std::vector<fs::path>{root / "gitfile", root / "nested"}));
  std::vector<fs::path> none;
  // A folder that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(walk_dir(root, root / "missing", none).empty());
  // A folder judged against a root above it: its files count only when no
  // folder between them is hidden or skipped, its repositories always.
  write_file(root / "node_modules" / "inner" / "g.md", "x");
  write_file(root / "node_modules" / "inner" / "repo" / ".git", "gitdir: elsewhere");
  // Filled by all three walks below, since walk_dir appends to it. The first adds nothing, the
  // second adds node_modules/inner/repo, and the third adds gitfile and nested. The third lists no
  // files because none of those it reaches lies under its root, code.
  std::vector<fs::path> below;
  EXPECT_EQ(relative(root, walk_dir(root, root / "code", below)), std::vector<std::string>{"code/b.py"});
  EXPECT_TRUE(walk_dir(root, root / "node_modules" / "inner", below).empty());
  EXPECT_TRUE(walk_dir(root / "code", root, below).empty());
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below,
            (std::vector<fs::path>{root / "gitfile", root / "nested", root / "node_modules" / "inner" / "repo"}));
}

TEST(WalkDir, OnAPoolListsWhatOneThreadListsInTheSameOrder) {
  TempDir dir;
  const fs::path root = dir.path();
  // Folders of several depths and widths, with files at every level, links,
  // hidden and skipped folders and nested repositories among them.
  for (int a = 0; a < 6; ++a) {
    const fs::path top = root / ("t" + std::to_string(a));
    write_file(top / "top.md", "x");
    // Folder t0 gets no subfolders and t5 gets ten, so the branches differ widely in size and
    // pooled work is likely to finish out of order.
    for (int b = 0; b < a * 2; ++b) {
      const fs::path mid = top / ("m" + std::to_string(b));
      write_file(mid / ("f" + std::to_string(b) + ".py"), "x");
      write_file(mid / "skip.bin", "x");
      for (int c = 0; c < b; ++c) write_file(mid / ("d" + std::to_string(c)) / "deep" / "n.ts", "x");
    }
    write_file(top / "node_modules" / "no.js", "x");
    write_file(top / ".hidden" / "no.md", "x");
    write_file(top / ("repo" + std::to_string(a)) / ".git", "gitdir: elsewhere");
    // Inside t0 this link points back to its own parent, so a walk that followed links would go
    // round in circles.
    fs::create_directory_symlink(root / "t0", top / "loop");
  }
  std::vector<fs::path> repos_one, repos_pool;
  const auto one = walk_dir(root, root, repos_one);
  BlockingPool pool(4);
  const auto pooled = walk_dir(root, root, repos_pool, &pool);
  // There are 6 top.md files, one for each t folder. The middle folders number 0+2+4+6+8+10 = 30,
  // with one .py file each. The deep files add up to 0+1+6+15+28+45 = 95. The skip.bin, hidden and
  // node_modules files don't count.
  ASSERT_EQ(one.size(), 6u + 30u + 95u);
  // Compared without sorting, because the order must not depend on which thread finishes first.
  EXPECT_EQ(pooled, one);
  ASSERT_EQ(repos_one.size(), 6u);
  EXPECT_EQ(repos_pool, repos_one);
  // The root has no .git of its own, so this takes the folder walk, with the pool and without it.
  EXPECT_EQ(git_ls_files(root, &pool), git_ls_files(root));
}

TEST(GitLsFiles, DocumentsFirstAndIgnoreRulesHonoured) {
  GitSandbox sandbox;
  const fs::path repo = sandbox.path() / "repo";
  GitSandbox::init(repo);
  write_file(repo / ".gitignore", "ignored.md\n");
  write_file(repo / "ignored.md", "x");
  write_file(repo / "untracked.txt", "x");
  GitSandbox::commit(repo, "first", {{"z.ts", "x"}, {"README.MD", "x"}, {"notes.md", "x"}, {"data.csv", "x"}},
                     "a@example.com", "2024-05-01T10:00:00+00:00");
  auto files = relative(repo, git_ls_files(repo));
  // The four committed files and untracked.txt, which git doesn't ignore. The .gitignore is left
  // out as a hidden file, and ignored.md by the rule written in it.
  ASSERT_EQ(files.size(), 5u);
  // Documents first in git's order, then the rest in git's order.
  std::vector<std::string> docs(files.begin(), files.begin() + 3);
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(docs, (std::vector<std::string>{"data.csv", "notes.md", "untracked.txt"}));
  std::vector<std::string> rest(files.begin() + 3, files.end());
  std::sort(rest.begin(), rest.end());
  // README.MD is listed but not among the documents: that grouping is sensitive to case, unlike
  // the test for whether a file is indexable.
  EXPECT_EQ(rest, (std::vector<std::string>{"README.MD", "z.ts"}));
}

TEST(GitLsFiles, PlainFolderIsWalkedAndAFailingGitFallsBack) {
  TempDir dir;
  write_file(dir / "a.ts", "x");
  write_file(dir / "b.md", "x");
  // Documents come first in the folder walk too, so b.md is ahead of a.ts.
  EXPECT_EQ(relative(dir.path(), git_ls_files(dir.path())), (std::vector<std::string>{"b.md", "a.ts"}));
  write_file(dir / ".git", "not a repository");  // git fails here: the walk answers
  EXPECT_EQ(relative(dir.path(), git_ls_files(dir.path())), (std::vector<std::string>{"b.md", "a.ts"}));
}

TEST(GitLsFiles, HungGitIsCutOffByTheDeadline) {
  TempDir dir;
  // With exec the shell turns into the sleep, so stopping the started process stops the sleep too.
  // The full path is needed because PATH will hold only the folder of this script.
  write_file(dir / "bin" / "git", "#!/bin/sh\nexec /bin/sleep 30\n");
  fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
  // Makes the folder look like a repository, so that git is actually run.
  write_file(dir / "repo" / ".git" / "HEAD", "x");
  write_file(dir / "repo" / "a.md", "x");
  testing::ScopedEnv path("PATH", (dir / "bin").c_str());
  // Sends launch.log to this folder, where the last check reads it.
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  // The deadline is shared by later git calls, so the old value is kept and put back as soon as
  // the listing returns. The 200 ms set here are far below the script's 30 seconds.
  auto saved = git_deadline();
  set_git_deadline(std::chrono::milliseconds(200));
  auto files = git_ls_files(dir / "repo");
  set_git_deadline(saved);
  // Treated as a failed git: the folder walk answers, and the timeout is logged.
  EXPECT_EQ(relative(dir / "repo", files), std::vector<std::string>{"a.md"});
  EXPECT_NE(read_file(dir / "launch.log").find("git: timed out"), std::string::npos);
}

}  // namespace
}  // namespace korvel
