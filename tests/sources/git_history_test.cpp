/*
 * Runs the history import against real repositories built commit by commit, and against shell
 * scripts standing in for git, then compares the returned events with exact expectations. A commit
 * comes out as one event followed by one for each file it touched, newest commit first within a
 * branch. Most tests build commits with fixed dates, expire the reflog so that authorship rests on
 * the identity file, and then import. The sandbox redirects the environment, so it has to exist
 * before any git call or identity write. The last tests replace PATH to control exactly what git
 * prints or how long it takes.
 */
#include "sources/git_history.h"

#include <gtest/gtest.h>

#include "sources/git.h"
#include "sources/git_test_hooks.h"
#include "sources/git_fixture.h"
#include "sources/identity.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::read_file;
using testing::write_file;

const char* kMe = "me@example.com";
const char* kThem = "them@example.com";

// Expects a minute from 0 to 59, since the value goes straight into the timestamp: date(5) gives
// "2024-05-01T10:05:00+02:00". The same string is handed to git and compared with the event's ts,
// so the import has to keep the +02:00 offset rather than convert to UTC.
std::string date(int minute) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:00+02:00", minute);
  return buf;
}

// Flattens an event into one line so that a single comparison covers id, time, kind, actor, text,
// title and entities. Fields missing here, such as project, source.ref and session_id, need their
// own checks.
std::string show(const Event& e) {
  std::string out = e.id + " | " + e.ts + " | " + std::string(event_kind_name(e.kind)) + " | " +
                    std::string(actor_name(e.actor)) + " | " + e.text + " | " + e.source.title + " | " +
                    entities_json(e.entities);
  return out;
}

class GitHistoryTest : public ::testing::Test {
 protected:
  GitSandbox sandbox;
  // Built from sandbox, so it must stay declared after it. The folder name "proj" is what the
  // expected ids ("git:proj:...") and titles ("proj main") contain.
  fs::path repo = sandbox.path() / "proj";
  void SetUp() override {
    GitSandbox::init(repo);
    // The user's identity as the file records it; discovery adds nothing
    // beyond the reflog of this repository.
    ASSERT_TRUE(write_identity_file(Me{{kMe}, {"octo"}}));
  }
  // Drops the newline that rev-parse prints, as the hash is pasted into the middle of expected
  // ids.
  std::string hash(const std::string& rev) {
    std::string h = GitSandbox::git(repo, {"rev-parse", rev});
    return h.substr(0, h.find('\n'));
  }
  // Commits authored by someone else are made with `git commit` directly,
  // whose reflog entries would otherwise name them as the user's own: the
  // reflog is expired afterwards so only the identity file decides.
  void forget_reflog() { GitSandbox::git(repo, {"reflog", "expire", "--expire=all", "--all"}); }
};

TEST_F(GitHistoryTest, CommitAndFileEvents) {
  GitSandbox::commit(repo, "first", {{"a.md", "x"}, {"src/ü.rs", "x"}}, kMe, date(0));
  GitSandbox::commit(repo, "", {}, kThem, date(1));
  forget_reflog();
  auto events = import_git_history(repo.string(), std::nullopt);
  const std::string h1 = hash("HEAD~1"), h2 = hash("HEAD");
  ASSERT_EQ(events.size(), 4u);
  // The second commit has no message and no files, so it yields a lone event with empty text, and
  // its author is found in neither part of the identity file.
  EXPECT_EQ(show(events[0]), "git:proj:" + h2 + " | " + date(1) +
                                 " | commit | them |  | proj main | "
                                 "[{\"kind\":\"branch\",\"text\":\"main\",\"ref\":\"main\",\"start\":0,\"end\":0}]");
  EXPECT_EQ(show(events[1]), "git:proj:" + h1 + " | " + date(0) +
                                 " | commit | me | first | proj main | "
                                 "[{\"kind\":\"branch\",\"text\":\"main\",\"ref\":\"main\",\"start\":0,\"end\":0}]");
  EXPECT_EQ(show(events[2]), "git:proj:" + h1 + ":a.md | " + date(0) +
                                 " | edit | me | a.md | proj main | "
                                 "[{\"kind\":\"file\",\"text\":\"a.md\",\"ref\":\"a.md\",\"start\":0,\"end\":4}]");
  EXPECT_EQ(events[3].text, "src/ü.rs");  // unquoted
  // Entity ends are byte offsets: ü takes two bytes in UTF-8, so the end is 9 although the path
  // shows 8 characters.
  EXPECT_EQ(events[3].entities[0].end, std::string("src/ü.rs").size());
  EXPECT_EQ(events[3].source.ref, h1);
  EXPECT_EQ(events[3].project, "proj");
  EXPECT_FALSE(events[3].session_id);
}

TEST_F(GitHistoryTest, ActorMatchesCaseSpacesAndNoreplyLogins) {
  const std::pair<std::string, Actor> cases[] = {
      {"ME@Example.COM", Actor::kMe},
      {"123+Octo@users.noreply.github.com", Actor::kMe},
      {"octo@users.noreply.github.com", Actor::kMe},
      {"other+octo@example.com", Actor::kThem},
      {kThem, Actor::kThem},
  };
  int minute = 0;
  // The address doubles as the commit message, which lets the loop below tie each event to its
  // case. Rising minutes give a definite order.
  for (const auto& c : cases) GitSandbox::commit(repo, c.first, {}, c.first, date(minute++));
  forget_reflog();
  auto events = import_git_history(repo.string(), std::nullopt);
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    // With five cases, event 0 is cases[4] and event 4 is cases[0].
    const auto& c = cases[std::size(cases) - 1 - i];  // newest first
    EXPECT_EQ(events[i].text, c.first);
    EXPECT_EQ(events[i].actor, c.second) << c.first;
  }
}

TEST_F(GitHistoryTest, ReflogCommitsCountAsMine) {
  // The address is not in the identity file and the reflog is left in place here, so the reflog
  // entry alone makes the commit the user's.
  GitSandbox::commit(repo, "own", {}, "stranger@example.com", date(0));  // reflog keeps "commit (initial):"
  auto events = import_git_history(repo.string(), std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor, Actor::kMe);
}

TEST_F(GitHistoryTest, SharedCommitsOnceUnderTheMostRecentBranch) {
  GitSandbox::commit(repo, "base", {{"a.md", "1"}}, kThem, date(0));
  GitSandbox::git(repo, {"checkout", "-q", "-b", "newer"});
  GitSandbox::commit(repo, "on newer", {{"b.md", "1"}}, kThem, date(5));
  GitSandbox::git(repo, {"checkout", "-q", "main"});
  // Made last but dated minute 3, before the tip of newer at minute 5: branches are ranked by
  // commit date, not by the order of creation. So newer is read first and claims base, leaving
  // main with its own commit.
  GitSandbox::commit(repo, "on main", {{"c.md", "1"}}, kThem, date(3));
  forget_reflog();
  std::vector<std::string> seen;
  for (const auto& e : import_git_history(repo.string(), std::nullopt))
    if (e.kind == EventKind::kCommit) seen.push_back(e.text + "@" + e.source.title);
  EXPECT_EQ(seen, (std::vector<std::string>{"on newer@proj newer", "base@proj newer", "on main@proj main"}));
}

// A branch named like a top-level folder (or like a tag) is still read.
TEST_F(GitHistoryTest, ABranchNamedLikeAFolderOrATagHasItsHistory) {
  GitSandbox::commit(repo, "base", {{"docs/a.md", "1"}}, kThem, date(0));
  GitSandbox::git(repo, {"checkout", "-q", "-b", "docs"});
  GitSandbox::commit(repo, "on docs", {{"docs/b.md", "1"}}, kThem, date(2));
  // Puts the tag on base, so "docs" now names a branch, a tag and a folder. Were the name resolved
  // to the tag, "on docs" would be missing from the result.
  GitSandbox::git(repo, {"tag", "docs", "main"});
  forget_reflog();
  std::vector<std::string> seen;
  for (const auto& e : import_git_history(repo.string(), std::nullopt))
    if (e.kind == EventKind::kCommit) seen.push_back(e.text + "@" + e.source.title);
  EXPECT_EQ(seen, (std::vector<std::string>{"on docs@proj docs", "base@proj docs"}));
}

TEST_F(GitHistoryTest, MergesSkippedAndFirstParentOnly) {
  GitSandbox::commit(repo, "base", {}, kThem, date(0));
  GitSandbox::git(repo, {"checkout", "-q", "-b", "side"});
  GitSandbox::commit(repo, "side work", {{"s.md", "1"}}, kThem, date(1));
  GitSandbox::git(repo, {"checkout", "-q", "main"});
  GitSandbox::commit(repo, "main work", {{"m.md", "1"}}, kThem, date(2));
  GitSandbox::git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"}, GitSandbox::author_env(kThem, date(3)));
  // Without this, side would be read as a branch of its own and "side work" would appear. Once it
  // is gone, that commit is reachable just through the merge's second parent.
  GitSandbox::git(repo, {"branch", "-D", "side"});
  forget_reflog();
  std::vector<std::string> seen;
  for (const auto& e : import_git_history(repo.string(), std::nullopt))
    if (e.kind == EventKind::kCommit) seen.push_back(e.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"main work", "base"}));
}

TEST_F(GitHistoryTest, TenBranchesAndTwoHundredCommitsAtMost) {
  // 205 commits on main through fast-import (quick), then 11 branches whose
  // tips are ordered by committer date.
  std::string stream;
  for (int i = 0; i < 205; ++i) {
    stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\ncommitter T <" + kThem + "> " +
              std::to_string(1714550400 + i) + " +0000\ndata 1\nc\n";
    // The first commit has no parent; commit i+1 names mark i, which makes one straight line of
    // 205.
    if (i > 0) stream += "from :" + std::to_string(i) + "\n";
    stream += "\n";
  }
  for (int b = 0; b < 11; ++b) {
    // fast-import reads exactly the announced number of bytes, so the length follows the digits:
    // "b7" is 2 and "b10" is 3. Every tip is dated after the last commit on main.
    stream += "commit refs/heads/b" + std::to_string(b) + "\ncommitter T <" + kThem + "> " +
              std::to_string(1714560000 + b) + " +0000\ndata " + std::to_string(1 + std::to_string(b).size()) + "\nb" +
              std::to_string(b) + "\nfrom :205\n\n";
  }
  GitSandbox::git(repo, {"fast-import", "--quiet"}, {}, stream);
  auto events = import_git_history(repo.string(), std::nullopt);
  std::vector<std::string> branch_tips;
  // Commits on main have the one-letter message "c", so the length and first letter pick out the
  // tips.
  for (const auto& e : events)
    if (e.text.size() > 1 && e.text[0] == 'b') branch_tips.push_back(e.text);
  // b0 (the oldest tip) is the eleventh branch and is not read.
  EXPECT_EQ(branch_tips.size(), 10u);
  // b10 has the latest date. Its log of 200 is the tip plus 199 commits of main; b9 down to b1 add
  // one tip each, giving 209.
  EXPECT_EQ(branch_tips.front(), "b10");
  EXPECT_EQ(std::find(branch_tips.begin(), branch_tips.end(), "b0"), branch_tips.end());
  // The first branch read reaches 199 commits of main behind its tip; the
  // others add nothing new (main itself is not among the ten).
  EXPECT_EQ(events.size(), 10u + 199u);
}

TEST_F(GitHistoryTest, SinceLimitsTheLog) {
  // Dates this far apart keep the result independent of the day the test runs.
  GitSandbox::commit(repo, "old", {}, kThem, "2001-01-01T00:00:00+00:00");
  GitSandbox::commit(repo, "new", {}, kThem, "2099-01-01T00:00:00+00:00");
  forget_reflog();
  auto events = import_git_history(repo.string(), std::string("2 days ago"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "new");
}

TEST_F(GitHistoryTest, InvalidUtf8InPathsBecomesReplacementCharacters) {
  // The byte 0xFF never occurs in valid UTF-8; the expected EF BF BD is U+FFFD, one replacement
  // for the one bad byte.
  GitSandbox::commit(repo, "odd name", {{"bad\xff.md", "x"}}, kThem, date(0));
  forget_reflog();
  auto events = import_git_history(repo.string(), std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].text, "bad\xEF\xBF\xBD.md");
}

TEST(GitHistory, NotARepositoryGivesNothing) {
  GitSandbox sandbox;
  EXPECT_TRUE(import_git_history((sandbox.path() / "missing").string(), std::nullopt).empty());
  // Unlike the first path, this folder exists but holds no repository.
  EXPECT_TRUE(import_git_history(sandbox.path().string(), std::nullopt).empty());
}

// A stand-in git that answers the branch list and the log with canned text:
// blank lines, padded paths, a record with too few fields and an empty subject.
TEST(GitHistory, ParsesNoisyLogOutput) {
  GitSandbox sandbox;
  // In the canned log, \001 opens a record and \002 separates hash, date, address, name and
  // subject, with paths on the lines after. Text before the first \001 is dropped, as is the
  // record with two fields, while h2 survives with an empty subject. The branch list carries a
  // carriage return and a blank line, yet yields just "main".
  write_file(sandbox.path() / "bin" / "git",
             "#!/bin/sh\n"
             "case \"$*\" in\n"
             "  *for-each-ref*) printf 'main\\r\\n\\n' ;;\n"
             "  *--first-parent*) printf 'junk\\001h1\\0022024-05-01T10:00:00+02:00\\002A@X\\002A\\002subj\\n\\n"
             "  spaced.md  "
             "\\n\\n\\tb.md\\n\\001short\\002only\\n\\001h2\\0022024-05-01T09:00:00+02:00\\002b@x\\002B\\002\\n' ;;\n"
             "  *) exit 1 ;;\n"
             "esac\n");
  // The script must be executable to be found through PATH.
  fs::permissions(sandbox.path() / "bin" / "git", fs::perms::owner_all);
  ASSERT_TRUE(write_identity_file(Me{{"a@x"}, {}}));
  testing::ScopedEnv path("PATH", (sandbox.path() / "bin").c_str());
  std::vector<std::string> seen;
  // The folder "r" is never created: the script ignores its arguments' paths, and the name serves
  // only for the ids and titles.
  for (const auto& e : import_git_history((sandbox.path() / "r").string(), std::nullopt))
    seen.push_back(e.id + "|" + std::string(actor_name(e.actor)) + "|" + e.text + "|" + e.source.title);
  EXPECT_EQ(seen, (std::vector<std::string>{"git:r:h1|me|subj|r main", "git:r:h1:spaced.md|me|spaced.md|r main",
                                            "git:r:h1:b.md|me|b.md|r main", "git:r:h2|them||r main"}));
}

TEST(GitHistory, HungGitTimesOutAndIsLogged) {
  GitSandbox sandbox;
  // PATH will hold nothing but bin, hence the absolute path to sleep. With exec, sleep takes over
  // the shell's process, so ending that process leaves no child behind.
  write_file(sandbox.path() / "bin" / "git", "#!/bin/sh\nexec /bin/sleep 30\n");
  fs::permissions(sandbox.path() / "bin" / "git", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", (sandbox.path() / "bin").c_str());
  // The deadline outlives this test, so the old value is put back right after the import. 100
  // milliseconds shows up as "0.1s" in the logged message.
  auto saved = git_deadline();
  set_git_deadline(std::chrono::milliseconds(100));
  auto events = import_git_history(sandbox.path().string(), std::nullopt);
  set_git_deadline(saved);
  EXPECT_TRUE(events.empty());
  EXPECT_NE(read_file(sandbox.data() / "launch.log").find("git: timed out after 0.1s: -c core.quotePath=false"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
