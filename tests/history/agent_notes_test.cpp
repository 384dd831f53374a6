#include "history/agent_notes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/data_dir.h"
#include "history/agent_fixtures.h"

namespace korvel {
namespace {

using Clock = std::chrono::system_clock;
using testing::AgentHome;
using testing::bubble;
using testing::claude_line;
using testing::codex_message;
using testing::codex_meta;
using testing::jsonl;
using testing::notes_summary;
using testing::read_file;
using testing::set_mtime;
using testing::write_cursor_global;
using testing::write_cursor_workspace;
using testing::write_file;

class AgentNotes : public ::testing::Test {
 protected:
  std::filesystem::path claude_file(const std::string& name, const std::string& ts, const std::string& text) {
    auto file = home_.claude() / "-work-omega" / name;
    write_file(file, jsonl({claude_line("user", name, ts, repo_, text)}));
    return file;
  }
  std::filesystem::path codex_file(const std::string& name, const std::string& ts, const std::string& text) {
    auto file = home_.codex() / "2025" / name;
    write_file(file, jsonl({codex_meta("s", repo_), codex_message("user", name, ts, text)}));
    return file;
  }
  void cursor_chat(const std::string& ts, const std::string& text) {
    write_cursor_global(home_.cursor(), {{"bubbleId:c1:1", bubble(1, ts, text)}});
    write_cursor_workspace(home_.cursor(), "w1", R"({"folder":"file://)" + repo_ + R"("})", Json::array({"c1"}));
  }
  std::string launch_log() { return read_file(data_dir() / "launch.log"); }

  AgentHome home_;
  std::string repo_ = home_.folder("omega", true).string();
};

TEST_F(AgentNotes, EmptyHomeGivesNothing) {
  EXPECT_TRUE(read_agent_notes().empty());
  EXPECT_TRUE(read_recent_agent_notes().empty());
}

TEST_F(AgentNotes, MergesAllAgentsInTimeOrderClaudeFirstOnTies) {
  claude_file("c.jsonl", "2025-01-02T00:00:00Z", "claude same time");
  claude_file("d.jsonl", "2025-01-03T00:00:00Z", "claude later");
  codex_file("x.jsonl", "2025-01-02T00:00:00Z", "codex same time");
  codex_file("y.jsonl", "2025-01-01", "codex earliest (prefix sorts first)");
  cursor_chat("2025-01-02T00:00:00Z", "cursor same time");
  EXPECT_EQ(notes_summary(read_agent_notes()),
            "me|codex earliest (prefix sorts first), me|claude same time, me|codex same time, "
            "me|cursor same time, me|claude later");
}

TEST_F(AgentNotes, RecentReadTakesFilesChangedInTheLast48Hours) {
  auto now = Clock::now();
  auto edge = now - std::chrono::seconds(172800);
  set_mtime(claude_file("edge.jsonl", "2020-01-01", "modified exactly 48h ago"), edge);
  set_mtime(claude_file("old.jsonl", "2020-01-02", "modified 48h and 1s ago"), edge - std::chrono::seconds(1));
  set_mtime(codex_file("new.jsonl", "2019-05-05", "old note in a changed file"), now);
  set_mtime(codex_file("stale.jsonl", "2025-05-05", "unchanged file"), edge - std::chrono::hours(1));
  EXPECT_EQ(notes_summary(read_recent_agent_notes_at(now)),
            "me|old note in a changed file, me|modified exactly 48h ago");
}

TEST_F(AgentNotes, RecentReadTakesCursorOnlyWhenItsGlobalDatabaseChanged) {
  cursor_chat("2019-01-01T00:00:00Z", "old chat");
  auto db = home_.cursor() / "globalStorage" / "state.vscdb";
  auto now = Clock::now();
  set_mtime(db, now - std::chrono::hours(1));
  EXPECT_EQ(notes_summary(read_recent_agent_notes_at(now)), "me|old chat");
  set_mtime(db, now - std::chrono::hours(49));
  EXPECT_TRUE(read_recent_agent_notes_at(now).empty());
}

TEST_F(AgentNotes, WithoutHomeStoresAreFoundUnderTheWorkingFolder) {
  claude_file("c.jsonl", "t1", "found relative");
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(home_.home());
  std::vector<Event> notes;
  {
    testing::ScopedEnv no_home("HOME", nullptr);
    notes = read_agent_notes();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(notes_summary(notes), "me|found relative");
  EXPECT_EQ(notes[0].source.ref, ".claude/projects/-work-omega/c.jsonl#c.jsonl");
}

TEST_F(AgentNotes, UnreadFilesAreCountedWithTheirReasonInTheLaunchLog) {
  claude_file("good.jsonl", "t1", "read me");
  write_file(home_.claude() / "-work-omega" / "nofolder.jsonl", jsonl({claude_line("user", "u", "t", "", "x")}));
  write_file(home_.claude() / "-work-omega" / "sess" / "subagents" / "agent-1.jsonl",
             jsonl({claude_line("user", "u", "t", repo_, "nested")}));
  write_file(home_.claude() / "-work-omega" / "cut.jsonl",
             jsonl({claude_line("user", "u1", "t", repo_, "kept")}) + R"({"type":"user","uuid":)");
  write_file(home_.codex() / "sub.jsonl", jsonl({codex_meta("s", repo_, {{"subagent", "x"}})}));
  auto notes = read_agent_notes();
  EXPECT_EQ(notes_summary(notes), "me|kept, me|read me");
  std::string log = launch_log();
  EXPECT_NE(log.find("agents: Claude Code: 2 files read, 2 notes; not read: "), std::string::npos) << log;
  EXPECT_NE(log.find("1 outside the project folders' top level (first: "), std::string::npos) << log;
  EXPECT_NE(log.find("agent-1.jsonl"), std::string::npos) << log;
  EXPECT_NE(log.find("1 without a working folder (first: "), std::string::npos) << log;
  EXPECT_NE(log.find("read in part: 1 ended in an unfinished line (skipped) (first: "), std::string::npos) << log;
  EXPECT_NE(log.find("agents: Codex: 0 files read, 0 notes; not read: 1 sub-agent sessions"), std::string::npos) << log;
}

// One odd entry under an agent's folder must neither hold the read (a pipe
// with no writer, a device that never ends) nor cost memory beyond one line's
// limit (a line too long, a line nested too deeply): it is skipped, counted in
// the agent's launch-log line with its reason, and everything else is read,
// by the start-up's recent read and by the import's full read alike.
TEST_F(AgentNotes, OddEntriesAreSkippedAndCountedWhileTheRestIsRead) {
  enum class Agent { kClaude, kCodex };
  // The odd entry at `file`; `good` is a well-formed session to place after
  // the odd line, or beside the odd file.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& file, const std::string& good)> make;
    std::string reason;  // "{}" stands for the odd file's path
  };
  auto beside = [](const std::filesystem::path& file, const std::string& good) {
    write_file(file.parent_path() / "good.jsonl", good);
  };
  const std::string deep = testing::nested_arrays(200000);
  const Case cases[] = {
      {"named pipe",
       [&](auto& file, auto& good) {
         testing::make_fifo(file);
         beside(file, good);
       },
       "not read: 1 not a regular file (first: {} (a named pipe))"},
      {"link to /dev/zero",
       [&](auto& file, auto& good) {
         std::filesystem::create_directories(file.parent_path());
         std::filesystem::create_symlink("/dev/zero", file);
         beside(file, good);
       },
       "not read: 1 not a regular file (first: {} (a device))"},
      {"line 200,000 levels deep",
       [&](auto& file, auto& good) {
         write_file(file, R"({"type":"user","timestamp":"t","message":{"content":)" + deep + "}}\n" +
                              R"({"type":"response_item","payload":{"content":)" + deep + "}}\n" + good);
       },
       "read in part: 2 lines nested over 256 levels deep (skipped) (first: {}:1)"},
      {"line over the limit",
       [&](auto& file, auto& good) { testing::write_long_line_then(file, (std::uint64_t{64} << 20) + 1, good); },
       "read in part: 1 lines over 64 MiB (skipped) (first: {}:1)"},
  };
  for (const Agent agent : {Agent::kClaude, Agent::kCodex}) {
    for (const Case& c : cases) {
      AgentHome home;
      const std::string repo = home.folder("omega", true).string();
      const bool claude = agent == Agent::kClaude;
      const auto file = claude ? home.claude() / "-work-omega" / "t.jsonl" : home.codex() / "2025" / "rollout-x.jsonl";
      const std::string good = claude ? jsonl({claude_line("user", "u1", "t1", repo, "still read")})
                                      : jsonl({codex_meta("s", repo), codex_message("user", "m1", "t1", "still read")});
      c.make(file, good);
      std::string reason = c.reason;
      reason.replace(reason.find("{}"), 2, file.string());
      const std::string what = std::string(claude ? "Claude Code" : "Codex") + ", " + c.name;

      EXPECT_EQ(notes_summary(read_recent_agent_notes_at(Clock::now())), "me|still read") << what;
      EXPECT_EQ(notes_summary(read_agent_notes()), "me|still read") << what;
      const std::string log = read_file(home.home() / "data" / "launch.log");
      std::size_t logged = 0;
      for (auto at = log.find(reason); at != std::string::npos; at = log.find(reason, at + 1)) ++logged;
      EXPECT_EQ(logged, 2u) << what << "\n" << log;
    }
  }
}

// The Cursor databases are opened by SQLite, which would wait for a writer on
// a named pipe just the same.
TEST_F(AgentNotes, ACursorDatabaseThatIsAPipeIsCountedNotWaitedFor) {
  testing::make_fifo(home_.cursor() / "globalStorage" / "state.vscdb");
  claude_file("c.jsonl", "t1", "still read");
  EXPECT_EQ(notes_summary(read_agent_notes()), "me|still read");
  EXPECT_NE(launch_log().find("agents: Cursor: 0 workspaces, 0 chats read, 0 notes; not read: 1 global state "
                              "database would not open (not a regular file)"),
            std::string::npos)
      << launch_log();
}

TEST_F(AgentNotes, CursorIsLookedUpUnderXdgConfigHome) {
  const auto config = home_.home() / "elsewhere";
  const std::string folder = R"({"folder":"file://)" + repo_ + R"("})";
  write_cursor_global(config / "Cursor" / "User", {{"bubbleId:c1:1", bubble(1, "t1", "from the XDG folder")}});
  write_cursor_workspace(config / "Cursor" / "User", "w1", folder, Json::array({"c1"}));
  write_cursor_global(home_.cursor(), {{"bubbleId:c1:1", bubble(1, "t1", "from ~/.config")}});
  write_cursor_workspace(home_.cursor(), "w1", folder, Json::array({"c1"}));
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(notes_summary(read_agent_notes()), "me|from the XDG folder");
  }
  // A relative value is not a location: the default stands.
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "elsewhere");
  EXPECT_EQ(notes_summary(read_agent_notes()), "me|from ~/.config");
}

// The 48-hour read runs every few minutes: a state that stays the same
// (a sub-agent file, a transcript nobody can read) is logged once, and again
// only when it changes; a file of unreadable lines says so.
TEST_F(AgentNotes, TheRecentReadLogsAStateOnceUntilItChanges) {
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const auto now = Clock::now();
  write_file(home_.codex() / "sub.jsonl", jsonl({codex_meta("s", repo_, {{"subagent", "x"}})}));
  write_file(home_.claude() / "-work-omega" / "junk.jsonl", "not json\n{\"also\": \"not a record\"\n");
  (void)read_recent_agent_notes_at(now);
  (void)read_recent_agent_notes_at(now);
  std::string log = launch_log();
  EXPECT_EQ(count(log, "agents: Codex: "), 1u) << log;
  EXPECT_EQ(count(log, "agents: Claude Code: "), 1u) << log;
  EXPECT_NE(log.find("1 without a readable line (first: "), std::string::npos) << log;
  EXPECT_EQ(log.find("without a working folder"), std::string::npos) << log;

  write_file(home_.codex() / "sub2.jsonl", jsonl({codex_meta("t", repo_, {{"subagent", "y"}})}));
  (void)read_recent_agent_notes_at(now);
  EXPECT_EQ(count(launch_log(), "agents: Codex: "), 2u) << launch_log();
}

TEST(NotesOfProject, KeepsExactMatchesInOrder) {
  auto note = [](std::optional<std::string> project, std::string text) {
    Event e;
    e.project = std::move(project);
    e.text = std::move(text);
    return e;
  };
  std::vector<Event> events = {note("alpha", "1"), note(std::nullopt, "2"), note("Alpha", "3"), note("alpha ", "4"),
                               note("alpha", "5")};
  auto kept = notes_of_project(events, "alpha");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "1");
  EXPECT_EQ(kept[1].text, "5");
}

}  // namespace
}  // namespace korvel
