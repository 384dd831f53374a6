#include "sources/identity.h"

#include <gtest/gtest.h>

#include "base/command_table.h"
#include "sources/git_fixture.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::read_file;
using testing::write_file;
using Set = std::set<std::string>;

std::string show(const Me& me) { return dump_json(identity_json(me)); }

class IdentityTest : public ::testing::Test {
 protected:
  GitSandbox sandbox;
  fs::path file() const { return sandbox.data() / "identity.json"; }
  fs::path repo = sandbox.path() / "repo";
};

TEST_F(IdentityTest, FileIsReadStrictlyAsAWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"emails": ["B@x", "a@x", " a@x"], "logins": ["z"]})", R"({"emails":[" a@x","B@x","a@x"],"logins":["z"]})"},
      {R"({"logins": [], "emails": ["a"], "extra": 1})", R"({"emails":["a"],"logins":[]})"},
      {R"({"emails": ["a"]})", R"({"emails":[],"logins":[]})"},
      {R"({"emails": ["a"], "logins": [], "emails": []})", R"({"emails":[],"logins":[]})"},
      {R"({"emails": ["a", 1], "logins": []})", R"({"emails":[],"logins":[]})"},
      {R"({"emails": [], "logins": []} x)", R"({"emails":[],"logins":[]})"},
      {R"({"emails": "a", "logins": []})", R"({"emails":[],"logins":[]})"},
      {"[]", R"({"emails":[],"logins":[]})"},
      {"", R"({"emails":[],"logins":[]})"},
  };
  for (const auto& [content, want] : cases) {
    write_file(file(), content);
    EXPECT_EQ(show(identity_file()), want) << content;
  }
  fs::remove(file());
  EXPECT_EQ(show(identity_file()), R"({"emails":[],"logins":[]})");
}

TEST_F(IdentityTest, WrittenPrettyAndAtomically) {
  ASSERT_TRUE(write_identity_file(Me{{"b@x", "a@x"}, {}}));
  EXPECT_EQ(read_file(file()), "{\n  \"emails\": [\n    \"a@x\",\n    \"b@x\"\n  ],\n  \"logins\": []\n}");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(sandbox.data())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"identity.json"});
}

TEST_F(IdentityTest, NothingDiscoveredCreatesNoFile) {
  Me me = gather_identity({(sandbox.path() / "missing").string()});
  EXPECT_EQ(show(me), R"({"emails":[],"logins":[]})");
  EXPECT_FALSE(fs::exists(file()));
  auto summary = identity_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(dump_json(*summary), R"({"emails":[],"logins":[]})");
}

TEST_F(IdentityTest, HostsFileLogins) {
  write_file(sandbox.home() / ".config/gh/hosts.yml",
             "github.com:\n"
             "    users:\n"
             "        OctoCat:\n"
             "            oauth_token: gho_secret\n"
             "            token_name:\n"
             "    git_protocol: https\n"
             "    user: octocat\n"
             "    oauth_token: gho_secret\n"
             "enterprise.example:\n"
             "    user:   Second  \n"
             "    users:\n"
             "        third::\n"
             "         notalogin:\n");
  EXPECT_EQ(hosts_file_logins(), (Set{"octocat", "second", "third"}));
  write_file(sandbox.home() / ".config/gh/hosts.yml", "    user: a\n\xff");
  EXPECT_TRUE(hosts_file_logins().empty());
}

TEST_F(IdentityTest, RemoteAndCredentialUserNames) {
  GitSandbox::init(repo);
  const std::pair<const char*, const char*> remotes[] = {
      {"a", "https://Alice@github.com/x/y.git"}, {"b", "https://bob:secret@github.com/x/y"},
      {"c", "ssh://git@github.com/x/y"},         {"d", "git@github.com:x/y.git"},
      {"e", "https://github.com/x/y"},           {"f", "https://carol@gitlab.com/x/y"},
  };
  for (const auto& [name, url] : remotes) GitSandbox::git(repo, {"remote", "add", name, url});
  GitSandbox::git(repo, {"config", "credential.https://github.com.username", "Dave"});
  Me me = discover_identity_from_git(repo);
  EXPECT_EQ(me.logins, (Set{"alice", "bob", "dave"}));
  EXPECT_TRUE(me.emails.empty());
}

TEST_F(IdentityTest, ReflogDecidesWhichCommitsAreOwn) {
  const fs::path origin = sandbox.path() / "origin";
  GitSandbox::init(origin);
  GitSandbox::commit(origin, "one", {{"a.md", "1"}}, "first@example.com", "2024-05-01T10:00:00+00:00");
  GitSandbox::git(sandbox.path(), {"clone", "-q", origin.string(), repo.string()});
  GitSandbox::commit(origin, "two", {{"a.md", "2"}}, "second@example.com", "2024-05-01T11:00:00+00:00");
  GitSandbox::git(repo, {"pull", "-q", "--ff-only"},
                  GitSandbox::author_env("x@example.com", "2024-05-01T12:00:00+00:00"));
  GitSandbox::git(repo, {"commit", "-q", "--amend", "-m", "amended"},
                  GitSandbox::author_env("amender@example.com", "2024-05-01T12:30:00+00:00"));
  // Clone, fast-forward pull and amend: none of them is an own commit.
  EXPECT_TRUE(discover_identity_from_git(repo).emails.empty());

  GitSandbox::commit(repo, "mine", {{"b.md", "1"}}, "Me@Example.com", "2024-05-01T13:00:00+00:00");
  GitSandbox::git(repo, {"checkout", "-q", "-b", "side", "HEAD~1"});
  GitSandbox::commit(repo, "side", {{"c.md", "1"}}, "side@example.com", "2024-05-01T14:00:00+00:00");
  GitSandbox::git(repo, {"checkout", "-q", "-"});
  GitSandbox::git(repo, {"merge", "-q", "--no-ff", "-m", "merge", "side"},
                  GitSandbox::author_env("merger@example.com", "2024-05-01T15:00:00+00:00"));
  EXPECT_EQ(discover_identity_from_git(repo).emails, (Set{"me@example.com", "merger@example.com", "side@example.com"}));
}

TEST_F(IdentityTest, ConfiguredAddressesAndNoreplyLogins) {
  GitSandbox::init(repo);
  write_file(sandbox.home() / ".gitconfig", "[user]\n\temail = 12+Octo@Users.NoReply.GitHub.com\n");
  GitSandbox::git(repo, {"config", "user.email", " Local@Example.COM "});
  Me me = discover_identity_from_git(repo);
  EXPECT_EQ(me.emails, (Set{"12+octo@users.noreply.github.com", "local@example.com"}));
  EXPECT_EQ(me.logins, Set{"octo"});
}

TEST(NoreplyLogin, Cases) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123+MixedCase@users.noreply.github.com", "mixedcase"},
      {"octo@users.noreply.github.com", "octo"},
      {"123+@users.noreply.github.com", std::nullopt},
      {"@users.noreply.github.com", std::nullopt},
      {"a+b+c@users.noreply.github.com", "b+c"},
      {"octo@noreply.github.com", std::nullopt},
      {"octo@example.com", std::nullopt},
  };
  for (const auto& [email, login] : cases) EXPECT_EQ(noreply_login(email), login) << email;
}

TEST_F(IdentityTest, GatherMergesKeepsHandEditsAndWritesOnlyOnChange) {
  GitSandbox::init(repo);
  write_file(sandbox.home() / ".gitconfig", "[user]\n\temail = Found@Example.com\n");
  write_file(file(), R"({"emails": ["Typed@Example.com"], "logins": [], "note": "kept until rewrite"})");
  Me me = gather_identity({repo.string()});
  EXPECT_EQ(me.emails, (Set{"Typed@Example.com", "found@example.com"}));
  EXPECT_EQ(read_file(file()).find("note"), std::string::npos);
  // Same values in another layout: an unchanged merge leaves it as it is.
  const std::string compact = R"({"emails":["Typed@Example.com","found@example.com"],"logins":[]})";
  write_file(file(), compact);
  gather_identity({repo.string()});
  EXPECT_EQ(read_file(file()), compact);
  // A damaged file is replaced by what is discovered.
  write_file(file(), R"({"emails": [1], "logins": []})");
  gather_identity({repo.string()});
  EXPECT_EQ(show(identity_file()), R"({"emails":["found@example.com"],"logins":[]})");
}

TEST_F(IdentityTest, FailedWriteKeepsTheOldFile) {
  // A folder in the file's place: the rename fails and nothing is half-written.
  fs::create_directories(file() / "blocker");
  GitSandbox::init(repo);
  write_file(sandbox.home() / ".gitconfig", "[user]\n\temail = found@example.com\n");
  EXPECT_FALSE(write_identity_file(Me{{"a"}, {}}));
  Me me = gather_identity({repo.string()});
  EXPECT_EQ(me.emails, Set{"found@example.com"});
  EXPECT_TRUE(fs::is_directory(file()));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sandbox.data())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(IdentityTest, SummaryCommandShowsTheFile) {
  ASSERT_TRUE(write_identity_file(Me{{"a@x"}, {"octo"}}));
  Command command = identity_summary_command();
  EXPECT_EQ(command.name, "identity_summary");
  auto answer = command.body(CommandArgs{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(dump_json(*answer), R"({"emails":["a@x"],"logins":["octo"]})");
}

}  // namespace
}  // namespace korvel
