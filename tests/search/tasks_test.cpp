// Tasks through the process command table: the status machine, the text
// check, kept and unknown calls, the list's order and shape, a failing
// session link, poisoned locks and argument errors.
#include "search/tasks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "local/store_fixture.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

// Runs the task commands against a fresh store and looks at the `promises` table directly, so a
// wrong answer and a wrong row are caught separately.
class TaskCommands : public testing::StoreTest {
 protected:
  // "<status>|<text>|<session or NULL>|<due or NULL>" of the task, or "absent".
  std::string row(const std::string& id) {
    // In SQL, joining NULL to a string gives NULL, so the two columns that may be empty are
    // replaced by a word first. The id is pasted into the statement and must not contain a quote.
    auto rows = column(
        "SELECT status || '|' || text || '|' || coalesce(session_id, 'NULL') || '|' || "
        "coalesce(due_at, 'NULL') FROM promises WHERE id = '" +
        id + "'");
    return rows.empty() ? "absent" : rows.at(0);
  }

  // Replacing drops the earlier row whole, so a due date left by a previous step is gone as well.
  // The fixed values, call c1, text "old" and time 5, are what later checks look for to prove that
  // a row was left alone.
  void seed(const std::string& id, const std::string& status) {
    exec("INSERT OR REPLACE INTO promises (id, session_id, text, at_ms, status) VALUES ('" + id +
         "', 'c1', 'old', 5, '" + status + "')");
  }

  void poison_timeline() {
    try {
      // The guard must be alive when the exception leaves the block: unwinding through a held lock
      // is what poisons it.
      auto held = store_->timeline.lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
      // the point: the lock is now poisoned
    }
  }
};

// With no row, done and dismiss still answer "true" but create nothing. With a row, adding keeps
// the status whatever it is, while the other commands set it from any starting status, so even a
// sent task can be reopened.
TEST_F(TaskCommands, EveryCommandMovesTheStatusAsTheTableSays) {
  struct Case {
    const char* from;  // nullptr: no row
    const char* command;
    Json args;
    const char* answer;
    const char* to;  // status afterwards, "absent" for no row
  } cases[] = {
      {nullptr, "promise_add", {{"id", "t"}, {"text", "write"}}, "true", "open"},
      {nullptr, "promise_done", {{"id", "t"}, {"done", true}}, "true", "absent"},
      {nullptr, "promise_dismiss", {{"id", "t"}}, "true", "absent"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM promises");
    EXPECT_EQ(command_answer(c.command, c.args), c.answer) << c.command;
    auto status = column("SELECT status FROM promises WHERE id = 't'");
    EXPECT_EQ(status.empty() ? "absent" : status.at(0), c.to) << c.command;
  }
  // From every stored status, including the call side's own.
  for (const char* from : {"open", "done", "dismissed", "drafted", "approved", "sent"}) {
    struct Move {
      const char* command;
      Json args;
      std::string to;
    } moves[] = {
        {"promise_add", {{"id", "t"}, {"text", "new"}}, from},
        {"promise_done", {{"id", "t"}, {"done", true}}, "done"},
        {"promise_done", {{"id", "t"}, {"done", false}}, "open"},
        {"promise_dismiss", {{"id", "t"}}, "dismissed"},
    };
    for (const auto& m : moves) {
      // Seeded again before each move, so that no move starts from the result of the one before.
      seed("t", from);
      EXPECT_EQ(command_answer(m.command, m.args), "true") << from << " " << m.command;
      // Comparing the whole column also proves that there is exactly one row for the id.
      EXPECT_EQ(column("SELECT status FROM promises WHERE id = 't'"), std::vector<std::string>{m.to})
          << from << " " << m.command;
    }
  }
}

// Status, call and first time all survive a second add; a sent text replaces the old one, and the
// due date follows the latest request even when that means clearing it.
TEST_F(TaskCommands, AddingAgainReplacesTextAndDueDateOnly) {
  seed("t", "done");
  exec("UPDATE promises SET due_at = '2030-01-01'");
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", "second"}, {"dueAt", "2031-02-02"}}), "true");
  EXPECT_EQ(row("t"), "done|second|c1|2031-02-02");
  EXPECT_EQ(column("SELECT at_ms FROM promises WHERE id = 't'"), std::vector<std::string>{"5"});
  // A missing due date clears it; null counts as missing.
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", "third"}, {"dueAt", nullptr}}), "true");
  EXPECT_EQ(row("t"), "done|third|c1|NULL");
}

// The limit is counted in bytes and before trimming: 2,000 bytes pass and 2,001 do not. So 700
// euro signs at three bytes each, 2,100 bytes, are refused, and so are 1,999 letters with a blank
// on either side, though only 1,999 bytes would be stored.
TEST_F(TaskCommands, TheTextIsCheckedUntrimmedAndStoredTrimmed) {
  const std::string refused = "error: A task needs text under 2,000 characters";
  std::string three_byte;
  for (int i = 0; i < 700; ++i) three_byte += "\xE2\x82\xAC";  // 2100 bytes, 700 characters
  struct Case {
    std::string text;
    std::string answer;
    std::string stored;  // "absent" when nothing is stored
  } cases[] = {
      {"   \t\n", refused, "absent"},
      {"\xE2\x80\x83", refused, "absent"},  // an em space is white space too
      {std::string(2001, 'a'), refused, "absent"},
      {std::string(2000, 'a'), "true", "open|" + std::string(2000, 'a') + "|NULL|NULL"},
      {three_byte, refused, "absent"},
      {"  call Dana \n", "true", "open|call Dana|NULL|NULL"},
      {" " + std::string(1999, 'b') + " ", refused, "absent"},  // the blanks count
  };
  for (const auto& c : cases) {
    exec("DELETE FROM promises");
    // On failure only the length is printed, since some of these texts run to thousands of bytes.
    EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", c.text}}), c.answer) << c.text.size();
    EXPECT_EQ(row("t"), c.stored) << c.text.size();
  }
}

TEST_F(TaskCommands, ACallNotKeptTakesNoTaskAndAnUnknownCallIsLinked) {
  // A session row with `keep` 0 is a call that was not kept. That differs from a call with no row
  // at all, which is accepted further down.
  exec("INSERT INTO sessions (id, started_at, keep, project) VALUES ('gone', '2024-01-01T00:00:00Z', 0, 'app')");
  EXPECT_EQ(command_answer("promise_add", {{"id", "new"}, {"text", "x"}, {"sessionId", "gone"}}), "false");
  EXPECT_EQ(row("new"), "absent");
  seed("old", "open");
  // The refusal must also leave an existing task untouched: neither its text nor its link to c1
  // may change.
  EXPECT_EQ(command_answer("promise_add", {{"id", "old"}, {"text", "changed"}, {"sessionId", "gone"}}), "false");
  EXPECT_EQ(row("old"), "open|old|c1|NULL");

  EXPECT_EQ(command_answer("promise_add", {{"id", "u"}, {"text", "y"}, {"sessionId", "nowhere"}}), "true");
  EXPECT_EQ(row("u"), "open|y|nowhere|NULL");
  // An unknown call has no project to show.
  EXPECT_EQ(command_answer("promises"), R"([{"atMs":5,"id":"old","sessionId":"c1","status":"open","text":"old"},)"
                                        R"({"atMs":0,"id":"u","sessionId":"nowhere","status":"open","text":"y"}])");
}

TEST_F(TaskCommands, TheListIsNewestFirstWithOptionalKeysLeftOut) {
  // The second call has a row but no project, so its task must come without a `project` key, just
  // like a task with no call.
  exec(
      "INSERT INTO sessions (id, started_at, keep, project) VALUES ('c1', '2024-01-01T00:00:00Z', 1, 'app'), "
      "('c2', '2024-01-01T00:00:00Z', 1, NULL)");
  // The last two rows hold values of the wrong type, a word as the time and a blob as the id. They
  // are left out of the list, and the remaining rows are still answered.
  exec(
      "INSERT INTO promises (id, session_id, text, at_ms, status, due_at) VALUES "
      "('late', 'c1', 'b', 900, 'sent', '2030-01-01'), ('early', 'c2', 'a', 10, 'open', NULL), "
      "('mine', NULL, 'c', 0, 'dismissed', NULL), "
      "('bad time', NULL, 'd', 'soon', 'open', NULL), (X'4142', NULL, 'e', 1, 'open', NULL)");
  // A missing call is written as an empty `sessionId`, whereas a missing due date or project drops
  // its key altogether.
  EXPECT_EQ(
      command_answer("promises"),
      R"([{"atMs":900,"dueAt":"2030-01-01","id":"late","project":"app","sessionId":"c1","status":"sent","text":"b"},)"
      R"({"atMs":10,"id":"early","sessionId":"c2","status":"open","text":"a"},)"
      R"({"atMs":0,"id":"mine","sessionId":"","status":"dismissed","text":"c"}])");
}

// Tasks added by hand keep the time the page sent, so the list stays newest
// first after a reload; adding one again keeps its first time.
TEST_F(TaskCommands, AnAddedTaskKeepsTheTimeItWasAdded) {
  EXPECT_EQ(command_answer("promise_add", {{"id", "first"}, {"text", "a"}, {"atMs", 1765000000000}}), "true");
  EXPECT_EQ(command_answer("promise_add", {{"id", "second"}, {"text", "b"}, {"atMs", 1765000060000}}), "true");
  EXPECT_EQ(command_answer("promise_add", {{"id", "call:c1:0"}, {"text", "c"}}),
            "true");  // a call's suggestion: no time
  // The stored 0 of the task without a time puts it below the tasks that have one.
  EXPECT_EQ(column("SELECT id || ' ' || at_ms FROM promises ORDER BY at_ms DESC"),
            (std::vector<std::string>{"second 1765000060000", "first 1765000000000", "call:c1:0 0"}));
  // This add comes two minutes after the first one by its `atMs`, yet the stored time must not
  // move.
  EXPECT_EQ(command_answer("promise_add", {{"id", "first"}, {"text", "a again"}, {"atMs", 1765000120000}}), "true");
  EXPECT_EQ(column("SELECT at_ms FROM promises WHERE id = 'first'"), std::vector<std::string>{"1765000000000"});
  // `rfind` with position 0 can match only at the start, so a result of 0 means the answer begins
  // with this text; the rest of the message is left open.
  EXPECT_EQ(
      command_answer("promise_add", {{"id", "t"}, {"text", "x"}, {"atMs", -5}}).rfind("error: invalid args `atMs`", 0),
      0u);
  EXPECT_EQ(row("t"), "absent");
}

TEST_F(TaskCommands, AFailingSessionLinkStoresNothing) {
  // The trigger fires only on an update that sets `session_id`, so it makes the link fail while
  // writing the text still works. The text and the link therefore have to be undone together: a
  // new task must vanish and an old one must keep its former text.
  exec(
      "CREATE TRIGGER no_links BEFORE UPDATE OF session_id ON promises BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", "x"}, {"sessionId", "c9"}}), "error: link refused");
  EXPECT_EQ(row("t"), "absent");
  seed("s", "done");
  EXPECT_EQ(command_answer("promise_add", {{"id", "s"}, {"text", "new text"}, {"sessionId", "c9"}}),
            "error: link refused");
  EXPECT_EQ(row("s"), "done|old|c1|NULL");
  // Without a session there is no link to fail.
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", "x"}}), "true");
}

// Once poisoned, the lock stays so for the rest of the test, and each of the four commands must
// report that instead of working on the store or crashing.
TEST_F(TaskCommands, APoisonedLockIsAnsweredByEveryCommand) {
  poison_timeline();
  const std::string poisoned = std::string("error: ") + kPoisonedLock;
  EXPECT_EQ(command_answer("promises"), poisoned);
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", "x"}}), poisoned);
  EXPECT_EQ(command_answer("promise_done", {{"id", "t"}, {"done", true}}), poisoned);
  EXPECT_EQ(command_answer("promise_dismiss", {{"id", "t"}}), poisoned);
  // The text check comes first.
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", " "}}),
            "error: A task needs text under 2,000 characters");
}

// Values are not converted: "yes" is no boolean and 3 is no string. An optional argument such as
// `sessionId` may be left out, but when sent with the wrong type it is refused like a required
// one.
TEST_F(TaskCommands, ArgumentsOfTheWrongTypeNeverReachTheBody) {
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}}),
            "error: invalid args `text` for command `promise_add`: command promise_add missing required key text");
  EXPECT_EQ(command_answer("promise_done", {{"id", "t"}, {"done", "yes"}}),
            "error: invalid args `done` for command `promise_done`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(command_answer("promise_add", {{"id", "t"}, {"text", "x"}, {"sessionId", 3}}),
            "error: invalid args `sessionId` for command `promise_add`: invalid type: number 3, expected a string");
  // One check at the end is enough, because the three calls use the same id.
  EXPECT_EQ(row("t"), "absent");
}

}  // namespace
}  // namespace korvel
