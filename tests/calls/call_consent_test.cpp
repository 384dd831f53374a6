// The consent record of a call through the process command table: each case
// starts from a row (or none), runs commands and reads the row back with its
// times shown as "old" (set by the case), "now" (written by a command) or "-"
// (NULL).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/store_fixture.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

// Has the 20 characters of a time written by a command, which the replacements in row() count on,
// and a year that can't be the current one.
constexpr const char* kOld = "2000-01-01T00:00:00Z";

class CallConsentTest : public testing::StoreTest {
 protected:
  // disclosure|shown_at|told_at|objected_at of the row, or "no row".
  std::string row(const std::string& id) {
    // Joining with NULL gives NULL in SQL, so without coalesce one unset column would blank the
    // whole row.
    auto rows = column(
        "SELECT coalesce(disclosure, '-') || '|' || coalesce(shown_at, '-') || '|' || coalesce(told_at, '-') || '|' "
        "|| coalesce(objected_at, '-') FROM consent WHERE session_id = '" +
        id + "'");
    if (rows.empty()) return "no row";
    std::string out = rows[0];
    // Each search starts from the front again and ends because "old" no longer contains the time.
    for (auto at = out.find(kOld); at != std::string::npos; at = out.find(kOld)) out.replace(at, 20, "old");
    // Only the current year and its dash are looked for, so the second at which a command ran
    // doesn't matter; the 20 characters from there are the whole time. Old times are already
    // replaced by now.
    const std::string now = column("SELECT strftime('%Y-', 'now')")[0];
    for (auto at = out.find(now); at != std::string::npos; at = out.find(now)) {
      out.replace(at, 20, "now");  // "YYYY-MM-DDTHH:MM:SSZ"
    }
    return out;
  }
};

// The cases pin three rules. The first shown and told times stay when the command is repeated. An
// objection clears the other columns, and a repeated one moves its time. After an objection, shown
// and told change nothing: the row stays "-|-|-|old".
TEST_F(CallConsentTest, RowsFollowTheirStates) {
  const std::string shown =
      std::string("INSERT INTO consent (session_id, disclosure, shown_at) VALUES ('c', 'First', '") + kOld + "')";
  const std::string told = std::string(
                               "INSERT INTO consent (session_id, disclosure, shown_at, told_at) VALUES "
                               "('c', 'First', '") +
                           kOld + "', '" + kOld + "')";
  const std::string objected =
      std::string("INSERT INTO consent (session_id, objected_at) VALUES ('c', '") + kOld + "')";
  // One command to run; a null disclosure means the argument is left out.
  struct Step {
    const char* command;
    const char* disclosure;  // consent_shown only
  };
  struct Case {
    const char* name;
    std::string start;  // SQL, or empty for no row
    std::vector<Step> steps;
    std::string row;
  } cases[] = {
      {"shown creates", "", {{"consent_shown", "First"}}, "First|now|-|-"},
      {"shown twice keeps the first", shown, {{"consent_shown", "Second"}}, "First|old|-|-"},
      {"told after shown", shown, {{"consent_told", nullptr}}, "First|old|now|-"},
      {"told twice keeps the first", told, {{"consent_told", nullptr}}, "First|old|old|-"},
      {"told without shown", "", {{"consent_told", nullptr}}, "-|-|now|-"},
      {"objected clears the rest", told, {{"consent_objected", nullptr}}, "-|-|-|now"},
      {"objected without a row", "", {{"consent_objected", nullptr}}, "-|-|-|now"},
      {"objected again moves", objected, {{"consent_objected", nullptr}}, "-|-|-|now"},
      {"told after objected", objected, {{"consent_told", nullptr}}, "-|-|-|old"},
      {"shown after objected", objected, {{"consent_shown", "First"}}, "-|-|-|old"},
      {"shown, told, objected",
       "",
       {{"consent_shown", "First"}, {"consent_told", nullptr}, {"consent_objected", nullptr}},
       "-|-|-|now"},
  };
  for (const auto& c : cases) {
    // Every case uses the id "c", so a row left by the last one would change the next.
    exec("DELETE FROM consent");
    if (!c.start.empty()) exec(c.start);
    for (const auto& step : c.steps) {
      Json args = {{"id", "c"}};
      if (step.disclosure) args["disclosure"] = step.disclosure;
      // "null" is the answer of a command that succeeds with nothing to return.
      EXPECT_EQ(command_answer(step.command, args), "null") << c.name << ": " << step.command;
    }
    EXPECT_EQ(row("c"), c.row) << c.name;
  }
}

TEST_F(CallConsentTest, AnyIdIsAKeyAndArgumentsAreRequired) {
  // The id's form is not checked: an empty one gets its own row.
  EXPECT_EQ(command_answer("consent_told", {{"id", ""}}), "null");
  EXPECT_EQ(row(""), "-|-|now|-");
  EXPECT_EQ(command_answer("consent_shown", {{"id", "c"}}),
            "error: invalid args `disclosure` for command `consent_shown`: command consent_shown missing required key "
            "disclosure");
  // rfind from position 0 can match only at the start, so 0 means the answer begins with this
  // text; the rest is left open.
  EXPECT_EQ(command_answer("consent_objected", {{"id", 1}}).rfind("error: invalid args `id`", 0), 0u);
  // Neither refused command wrote anything.
  EXPECT_EQ(row("c"), "no row");
}

TEST_F(CallConsentTest, AFailingStatementAnswersTheDatabaseText) {
  // The trigger fails the insert with the text of a lock error, so no second connection has to
  // hold a real lock.
  exec("CREATE TRIGGER busy BEFORE INSERT ON consent BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  EXPECT_EQ(command_answer("consent_told", {{"id", "c"}}), "error: database is locked");
  // ABORT undoes the failed statement, so no half-written row remains.
  EXPECT_EQ(row("c"), "no row");
}

}  // namespace
}  // namespace korvel
