// Renaming a source through the application's command table (the test's own): what is rewritten
// (names.json, project columns, git ids, default call titles, the
// conversation index), what is refused, a shared display name, a missing or
// broken talk.sqlite and a failing transaction.
#include "sources/rename_source.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sources/import_fixture.h"
#include "sources/roots.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::command_answer;

// The tests create the conversation index themselves, because a rename never makes one. Only the
// project column of rows matters to them.
constexpr const char* kTalkSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS seen (path TEXT PRIMARY KEY, size INTEGER, mtime INTEGER);"
    "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, path TEXT, line INTEGER, pos INTEGER, at TEXT, "
    "project TEXT, role TEXT, session TEXT);"
    "CREATE INDEX IF NOT EXISTS rows_path ON rows (path);";

// The three roots cover the rename itself, a clash with a name in use (tool) and a name that
// merely begins like the renamed one (app2).
class RenameSource : public testing::ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    auto index = store_->index.lock();
    // These paths are plain text in the roots table. No folder is created for them, so a rename
    // can't depend on the source being on disk.
    for (const char* root : {"/w/app", "/w/tool", "/w/app2"}) {
      ASSERT_TRUE((*index)->db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", root));
    }
  }

  // Goes through the command table, so the result is the text a caller gets: the new name as a
  // quoted JSON string, or "error: " and the message.
  std::string rename(const std::string& path, const std::string& name) {
    return command_answer("rename_source", {{"path", path}, {"name", name}});
  }

  void exec_timeline(const std::string& sql) {
    auto db = store_->timeline.lock();
    ASSERT_TRUE((*db)->exec(sql)) << sql;
  }

  // The project's rows in every table of korvel.sqlite, one line each.
  std::vector<std::string> timeline_of_everything() {
    // In SQL, joining text with NULL gives NULL, so without coalesce a session that has no title
    // would lose its whole line. Sorting on the finished line makes the result independent of row
    // order.
    return timeline_rows(
        "SELECT 'event ' || id || ' ' || coalesce(project, 'NULL') FROM events UNION ALL "
        "SELECT 'entity ' || text || ' ' || project FROM entities UNION ALL "
        "SELECT 'session ' || id || ' ' || coalesce(project, 'NULL') || ' ' || coalesce(title, 'NULL') FROM sessions "
        "UNION ALL SELECT 'task ' || id FROM promises ORDER BY 1");
  }

  // The events separate the prefix "git:app:" from lookalikes: git:app2:abc and git:application
  // must keep their ids. Renaming app to New turns git:app:dup into git:New:dup, an id that is
  // already taken. The note has app in its id too, but only its project column may change, as it
  // is not a git event.
  void seed_project_rows() {
    // The sessions cover the title rule: s1 has the default title made from the project name, s2 a
    // title of its own, s3 the same default text under another project, and s4 none. Only the
    // title of s1 may be rewritten.
    exec_timeline(
        "INSERT INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) VALUES "
        "('git:app:abc', '2024-01-01T00:00:00Z', 'commit', 'app', 'me', 'x', 'git', 'r'),"
        "('git:app:dup', '2024-01-01T00:00:00Z', 'commit', 'app', 'me', 'moved', 'git', 'r'),"
        "('git:New:dup', '2024-01-01T00:00:00Z', 'commit', 'New', 'me', 'stale', 'git', 'r'),"
        "('git:app2:abc', '2024-01-01T00:00:00Z', 'commit', 'app2', 'me', 'x', 'git', 'r'),"
        "('git:application', '2024-01-01T00:00:00Z', 'commit', 'app2', 'me', 'x', 'git', 'r'),"
        "('note:app:1', '2024-01-01T00:00:00Z', 'note', 'app', 'me', 'x', 'agent', 'r');"
        "INSERT INTO entities (text, kind, ref, project) VALUES ('parser', 'symbol', 'p', 'app'), "
        "('lexer', 'symbol', 'l', 'app2');"
        "INSERT INTO sessions (id, started_at, title, project) VALUES "
        "('s1', '2024-01-01T00:00:00Z', 'Call \xC2\xB7 app', 'app'),"
        "('s2', '2024-01-01T00:00:00Z', 'Standup', 'app'),"
        "('s3', '2024-01-01T00:00:00Z', 'Call \xC2\xB7 app', 'tool'),"
        "('s4', '2024-01-01T00:00:00Z', NULL, 'app');"
        "INSERT INTO promises (id, text, at_ms, status) VALUES ('vault:/w/app/n.md#1', 't', 0, 'open');");
  }

  // Opening creates the file when it is absent, so a test that expects no conversation index must
  // not call this. The check is an EXPECT because ASSERT can't be used in a function that returns
  // a value.
  Db talk_db() {
    auto db = Db::open((sandbox_.data() / "talk.sqlite").string());
    EXPECT_TRUE(db);
    return std::move(*db);
  }

  std::string names_file() { return testing::read_file(sandbox_.data() / "names.json"); }
};

TEST_F(RenameSource, EveryStoreTakesTheNewName) {
  seed_project_rows();
  {
    // The inner scope ends this connection before the rename opens the same file.
    Db talk = talk_db();
    ASSERT_TRUE(talk.exec(kTalkSchema));
    ASSERT_TRUE(
        talk.exec("INSERT INTO rows (path, project) VALUES ('/t/1.jsonl', 'app'), ('/t/2.jsonl', 'app2'), "
                  "('/t/3.jsonl', NULL)"));
  }
  // White space around the name is cut off before it is stored, and the answer carries the trimmed
  // form.
  EXPECT_EQ(rename("/w/app", " \n New\t"), R"("New")");
  EXPECT_EQ(project_name("/w/app"), "New");
  // Six events went in and five come out, because the two dup events became one. The vault task
  // keeps its id, since that is built from the folder's path and not from its name.
  EXPECT_EQ(timeline_of_everything(), (std::vector<std::string>{
                                          "entity lexer app2",
                                          "entity parser New",
                                          "event git:New:abc New",
                                          "event git:New:dup New",
                                          "event git:app2:abc app2",
                                          "event git:application app2",
                                          "event note:app:1 New",
                                          "session s1 New Call \xC2\xB7 New",
                                          "session s2 New Standup",
                                          "session s3 tool Call \xC2\xB7 app",
                                          "session s4 New NULL",
                                          "task vault:/w/app/n.md#1",
                                      }));
  // The moved git event replaced the one that already had its new id.
  EXPECT_EQ(timeline_rows("SELECT text FROM events WHERE id = 'git:New:dup'"), std::vector<std::string>{"moved"});
  Db talk = talk_db();
  // Only rows whose project is exactly "app" change. The app2 row and the one without a project
  // stay as they were.
  EXPECT_EQ(testing::column_of(talk, "SELECT coalesce(project, 'NULL') FROM rows ORDER BY id"),
            (std::vector<std::string>{"New", "app2", "NULL"}));
  // A rename changes how a source is shown, never the path it is stored under.
  EXPECT_EQ(index_rows("SELECT path FROM roots ORDER BY path"),
            (std::vector<std::string>{"/w/app", "/w/app2", "/w/tool"}));
  EXPECT_NE(log().find("sources: app is now called New"), std::string::npos);
}

TEST_F(RenameSource, RefusalsChangeNothing) {
  seed_project_rows();
  const auto before = timeline_of_everything();
  ASSERT_TRUE(imports_.queue_import(sandbox_.path().string()));  // a job of another folder is no obstacle
  // The path has to equal a stored root exactly, so a trailing slash or a shortened path is
  // refused. The name is trimmed before it is judged: white space alone counts as no name, and "
  // tool " clashes just as "tool" does.
  struct Case {
    const char* path;
    const char* name;
    const char* answer;
  } cases[] = {
      {"/w/app", " \t\n", "error: A source needs a name."},
      {"/w/app/", "New", "error: That folder is not a source."},
      {"/w/ap", "New", "error: That folder is not a source."},
      {"", "New", "error: That folder is not a source."},
      {"/w/app", "tool", "error: Another source is already called tool."},
      {"/w/app", " tool ", "error: Another source is already called tool."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename(c.path, c.name), c.answer) << c.path << " " << c.name;
  }
  // Checked once after all the cases, so a change made by any single refusal would show here.
  EXPECT_EQ(timeline_of_everything(), before);
  EXPECT_EQ(names_file(), "");
  EXPECT_FALSE(fs::exists(sandbox_.data() / "talk.sqlite"));  // never created by a rename
}

TEST_F(RenameSource, AJobOfExactlyThisFolderBlocksItWhateverItsStage) {
  const fs::path folder = sandbox_.path() / "src";
  fs::create_directories(folder / "sub");
  {
    // The scope releases the index lock before the rename below is run.
    auto index = store_->index.lock();
    ASSERT_TRUE((*index)->db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", folder.string()));
  }
  ASSERT_TRUE(imports_.queue_import((folder / "sub").string()));  // a job below it is no obstacle
  EXPECT_EQ(rename(folder.string(), "Code"), R"("Code")");
  ASSERT_TRUE(imports_.queue_import(folder.string()));
  EXPECT_EQ(rename(folder.string(), "Other"), "error: Korvel is still reading this folder.");
  // The job ends with an error here, yet it still counts as a job of this folder, so the rename
  // stays blocked.
  imports_.finish_import(folder.string(), "it broke", [] {});
  EXPECT_EQ(rename(folder.string(), "Other"), "error: Korvel is still reading this folder.");
  // The name from the one rename that was accepted is still in force after the two refusals.
  EXPECT_EQ(project_name(folder), "Code");
}

TEST_F(RenameSource, TheCurrentNameWritesNothingAndCaseCounts) {
  // Asking for the name already in use is a success, but no names.json is created for it.
  EXPECT_EQ(rename("/w/app", "app"), R"("app")");
  EXPECT_FALSE(fs::exists(sandbox_.data() / "names.json"));
  EXPECT_EQ(rename("/w/app", "Tool"), R"("Tool")");  // "tool" is another root's; "Tool" is not
  EXPECT_EQ(project_name("/w/app"), "Tool");
  EXPECT_NE(log().find("sources: app is now called Tool"), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox_.data() / "talk.sqlite"));  // no conversation index: none is made
  // Back to the folder's own name: the entry goes.
  EXPECT_EQ(rename("/w/app", "app"), R"("app")");
  // Only the member for this path has to be gone. The file itself may remain.
  EXPECT_EQ(names_file().find("/w/app"), std::string::npos);
}

TEST_F(RenameSource, ASharedDisplayNameOnlyChangesNamesJson) {
  {
    auto index = store_->index.lock();
    // Now /w/app and /v/app are both shown as "app", and timeline rows hold only that name, so
    // nothing tells which root a row belongs to.
    ASSERT_TRUE((*index)->db.execute("INSERT INTO roots (path, source_kind) VALUES ('/v/app', 'local')"));
  }
  seed_project_rows();
  const auto before = timeline_of_everything();
  EXPECT_EQ(rename("/w/app", "Mine"), R"("Mine")");
  EXPECT_EQ(project_name("/w/app"), "Mine");
  EXPECT_EQ(project_name("/v/app"), "app");
  // Moving the rows would also take those of /v/app, so they all stay under "app".
  EXPECT_EQ(timeline_of_everything(), before);
  // The log line marks a rename that moved the project's rows, so none is written here.
  EXPECT_EQ(log().find("is now called"), std::string::npos);
}

TEST_F(RenameSource, AFailingTransactionLeavesNamesJsonAsItWas) {
  seed_project_rows();
  const auto before = timeline_of_everything();
  // The trigger makes any update of sessions fail, so whatever the same transaction wrote to other
  // tables has to be rolled back.
  exec_timeline(
      "CREATE TRIGGER no_titles BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'sessions are frozen'); END");
  // The text raised by the trigger reaches the caller unchanged after the "error: " prefix.
  EXPECT_EQ(rename("/w/app", "New"), "error: sessions are frozen");
  EXPECT_EQ(project_name("/w/app"), "app");
  EXPECT_EQ(names_file().find("New"), std::string::npos);
  // The full snapshot shows that no table kept a part of the rename.
  EXPECT_EQ(timeline_of_everything(), before);
  // The same holds for a poisoned timeline lock.
  exec_timeline("DROP TRIGGER no_titles");
  // The trigger is gone by now, so the poisoned lock is the only thing left that can make the next
  // rename fail.
  try {
    auto held = store_->timeline.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
    // the point: the lock is now poisoned
  }
  EXPECT_EQ(rename("/w/app", "New"), std::string("error: ") + kPoisonedLock);
  EXPECT_EQ(project_name("/w/app"), "app");
}

TEST_F(RenameSource, ABrokenConversationIndexIsAnsweredAfterTheRestIsDone) {
  seed_project_rows();
  {
    Db talk = talk_db();
    ASSERT_TRUE(talk.exec("CREATE TABLE unrelated (x)"));  // a file without the rows table
  }
  // SQLite's own message is the answer, although names.json and the timeline already hold the new
  // name. An error from this command therefore doesn't always mean that nothing changed.
  EXPECT_EQ(rename("/w/app", "New"), "error: no such table: rows");
  EXPECT_EQ(project_name("/w/app"), "New");
  // The three are git:New:abc, git:New:dup, which replaced the stale row of that id, and
  // note:app:1.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE project = 'New'"), std::vector<std::string>{"3"});
  // The success line is missing too, so the log doesn't claim a rename that one store didn't take.
  EXPECT_EQ(log().find("is now called"), std::string::npos);
}

}  // namespace
}  // namespace korvel
