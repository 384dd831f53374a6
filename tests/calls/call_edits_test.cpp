// Title, summary and transcript edits of a kept call, through the process
// command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/store_fixture.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

// Each test sends one command or more through command_answer, compares the answer as text, and
// then reads the tables, and for transcripts the Recordings folder, to see what was really
// written. The fixture holds one kept call and one with keep 0, 'dropped', so a command can be
// tried on a kept, a not kept and an unknown id. The answer alone often does not tell these apart,
// which is why the stored rows are checked as well. Refused input must leave the tables as they
// were.
constexpr const char* kEditedCall = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

class CallEditsTest : public testing::StoreTest {
 protected:
  // The base set-up goes first because the insert needs its store. Both rows start with the title
  // 'Old', so a title written to the wrong call shows up.
  void SetUp() override {
    StoreTest::SetUp();
    exec(std::string("INSERT INTO sessions (id, started_at, title, keep) VALUES ('") + kEditedCall +
         "', 't', 'Old', 1), ('dropped', 't', 'Old', 0)");
  }
  // Gives the first row, or "(none)" for an empty result, so that a missing row fails the
  // comparison instead of indexing an empty vector.
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? "(none)" : rows[0];
  }
};

// The limit is 80 characters after trimming. 79 times 'a' and two "é" make 81 characters in 83
// bytes; one "é" is cut, leaving 80 characters in 81 bytes. A cut at 80 bytes would split the
// first "é". An unknown or not kept call still answers "true", so only the stored titles show that
// nothing was written.
TEST_F(CallEditsTest, TitlesAreTrimmedCutAndRequired) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string id;
    Json title;
    std::string answer;
    std::string stored;
  } cases[] = {
      {kEditedCall, "  Weekly sync \n", "true", "Weekly sync"},
      {kEditedCall, hundred, "true", std::string(80, 'x')},
      {kEditedCall, "\u00a0\u2003Caf\u00e9 \u3000", "true", "Caf\u00e9"},  // Unicode white space
      {kEditedCall, std::string(79, 'a') + "\u00e9\u00e9", "true",
       std::string(79, 'a') + "\u00e9"},  // characters, not bytes
      {kEditedCall, "   ", "error: A call needs a title", "Old"},
      {kEditedCall, "", "error: A call needs a title", "Old"},
      {"unknown", "New", "true", "Old"},
      {"dropped", "New", "true", "Old"},
  };
  for (const auto& c : cases) {
    // Resets both calls before each case; otherwise the title of an earlier case would still be
    // there when a refusal is expected to leave 'Old'.
    exec(std::string("UPDATE sessions SET title = 'Old'"));
    EXPECT_EQ(command_answer("call_title_put", {{"id", c.id}, {"title", c.title}}), c.answer) << c.title;
    EXPECT_EQ(one(std::string("SELECT title FROM sessions WHERE id = '") + kEditedCall + "'"),
              c.id == kEditedCall ? c.stored : "Old");
    EXPECT_EQ(one("SELECT title FROM sessions WHERE id = 'dropped'"), "Old");
  }
  // A title of the wrong type is refused as a bad argument, with another message than the one for
  // a blank title.
  EXPECT_EQ(command_answer("call_title_put", {{"id", kEditedCall}, {"title", 5}}),
            "error: invalid args `title` for command `call_title_put`: invalid type: number 5, expected a string");
}

TEST_F(CallEditsTest, SummariesAreCheckedBeforeTheyAreStored) {
  // 9223372036854775807 is the largest signed 64-bit number and must be accepted; the case "past
  // 64 bits" below is one more and must not. The second line has no title, which is allowed.
  const Json good = Json::parse(R"([{"text":"a","atMs":0,"title":"T"},{"atMs":9223372036854775807,"text":"b"}])");
  struct Case {
    const char* name;
    Json lines;
    std::string answer;
  } cases[] = {
      {"four lines",
       Json::parse(R"([{"text":"a","atMs":0},{"text":"a","atMs":0},{"text":"a","atMs":0},)"
                   R"({"text":"a","atMs":0}])"),
       "error: Invalid call summary"},
      {"negative time", Json::parse(R"([{"text":"a","atMs":-1}])"), "error: Invalid call summary"},
      {"fraction", Json::parse(R"([{"text":"a","atMs":2.5}])"), "error: Invalid call summary"},
      {"whole float", Json::parse(R"([{"text":"a","atMs":2.0}])"), "error: Invalid call summary"},
      {"past 64 bits", Json::parse(R"([{"text":"a","atMs":9223372036854775808}])"), "error: Invalid call summary"},
      {"no time", Json::parse(R"([{"text":"a"}])"), "error: Invalid call summary"},
      {"number text", Json::parse(R"([{"text":1,"atMs":0}])"), "error: Invalid call summary"},
      {"not an object", Json::parse(R"(["a"])"), "error: Invalid call summary"},
      {"too long", Json::array({Json{{"text", std::string(64000, 'x')}, {"atMs", 0}}}), "error: Invalid call summary"},
      {"not an array", Json::object(),
       "error: invalid args `lines` for command `call_summary_put`: invalid type: expected a sequence"},
  };
  // Each bad list breaks one rule: the four lines are valid one by one, so their number is what is
  // refused, and 2.0 is refused although it is whole, because it is not written as an integer. All
  // go to the kept call, so the count of 0 afterwards means that none was stored.
  for (const auto& c : cases) {
    EXPECT_EQ(command_answer("call_summary_put", {{"id", kEditedCall}, {"lines", c.lines}}), c.answer) << c.name;
  }
  EXPECT_EQ(one("SELECT count(*) FROM call_summaries"), "0");

  EXPECT_EQ(command_answer("call_summary_put", {{"id", kEditedCall}, {"lines", good}}), "null");
  // The stored text has atMs before text, unlike the input, so the summary is written out anew and
  // not kept as it was sent.
  EXPECT_EQ(one("SELECT json FROM call_summaries"),
            R"([{"atMs":0,"text":"a","title":"T"},{"atMs":9223372036854775807,"text":"b"}])");
  EXPECT_EQ(command_answer("call_summary_get", {{"id", kEditedCall}}),
            R"([{"atMs":0,"text":"a","title":"T"},{"atMs":9223372036854775807,"text":"b"}])");

  // An empty list is a summary too: its row stays and reads back as "[]", while a call without a
  // summary answers "null".
  EXPECT_EQ(command_answer("call_summary_put", {{"id", kEditedCall}, {"lines", Json::array()}}), "null");
  EXPECT_EQ(command_answer("call_summary_get", {{"id", kEditedCall}}), "[]");

  // Both puts answer "null" just like a successful one. The count stays 1, the row of the kept
  // call, so neither stored anything.
  EXPECT_EQ(command_answer("call_summary_put", {{"id", "dropped"}, {"lines", good}}), "null");
  EXPECT_EQ(command_answer("call_summary_put", {{"id", "unknown"}, {"lines", good}}), "null");
  EXPECT_EQ(one("SELECT count(*) FROM call_summaries"), "1");
  EXPECT_EQ(command_answer("call_summary_get", {{"id", "unknown"}}), "null");

  // The row is inserted by hand because the command does not write one for this call. Reading must
  // check keep by itself and not rely on the row being absent.
  exec("INSERT INTO call_summaries VALUES ('dropped', '[]')");
  EXPECT_EQ(command_answer("call_summary_get", {{"id", "dropped"}}), "null") << "a call that is not kept";
  exec(std::string("UPDATE call_summaries SET json = '[{' WHERE session_id = '") + kEditedCall + "'");
  // rfind with position 0 matches only at the start, so the parser's own wording after the prefix
  // is left open.
  EXPECT_EQ(command_answer("call_summary_get", {{"id", kEditedCall}}).rfind("error: invalid JSON", 0), 0u);
}

TEST_F(CallEditsTest, TranscriptReplacementRewritesTheCallInOneGo) {
  exec(std::string("INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) VALUES ('") +
       kEditedCall + "', 'live:1', 'me', 'old', 0, 1); INSERT INTO call_summaries VALUES ('" + kEditedCall +
       "', '[]')");
  const auto recordings = dir_ / "Recordings";
  testing::write_file(recordings / (std::string(kEditedCall) + ".mp4"), "video");
  testing::write_file(recordings / (std::string(kEditedCall) + ".p0.m4a"), "piece");
  // A segment may be an object or an array of five values in the order speaker, name, text, start,
  // end. Unknown fields are ignored, a missing name and a null one both become NULL, and times are
  // stored as given, even an end before its start (900 to 500) or below zero.
  const Json segments = Json::parse(R"([
      {"speaker":"me","text":"  hello \n","startMs":0,"endMs":900,"extra":true},
      ["them","Ann","hi there",900,500],
      {"speaker":"them","name":null,"text":"bye","startMs":-5,"endMs":-1}])");
  EXPECT_EQ(command_answer("call_transcript_replace", {{"id", kEditedCall}, {"segments", segments}}), "true");
  // New ids are "r" and the position in the input. The old 'live:1' is not in the list, so the
  // earlier lines were removed and not merged.
  EXPECT_EQ(
      column("SELECT id || '|' || speaker || '|' || coalesce(name, 'NULL') || '|' || text || '|' || start_ms || "
             "'|' || end_ms FROM transcript_segments ORDER BY id"),
      (std::vector<std::string>{"r0|me|NULL|hello|0|900", "r1|them|Ann|hi there|900|500", "r2|them|NULL|bye|-5|-1"}));
  EXPECT_EQ(one("SELECT cleaned FROM sessions WHERE id = '" + std::string(kEditedCall) + "'"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM call_summaries"), "0");
  // Only the piece goes; the whole recording of the call must survive the replacement.
  EXPECT_TRUE(std::filesystem::exists(recordings / (std::string(kEditedCall) + ".mp4")));
  EXPECT_FALSE(std::filesystem::exists(recordings / (std::string(kEditedCall) + ".p0.m4a")));
  EXPECT_NE(testing::read_file(dir_ / "launch.log")
                .find(std::string("calls: transcript of ") + kEditedCall + " redone from the recording, 3 lines"),
            std::string::npos);
}

// The order of checks shows in the answers: an unknown call with an empty list or a bad speaker
// gets "Invalid transcript", and only with good lines "Call not found". A call that is not kept
// answers "false" and no error. Speakers match by exact case, so "Me" is refused.
TEST_F(CallEditsTest, TranscriptReplacementRefusals) {
  const Json one_line = Json::parse(R"([{"speaker":"me","text":"x","startMs":0,"endMs":1}])");
  const std::string bad_args = "error: invalid args `segments` for command `call_transcript_replace`: ";
  struct Case {
    std::string id;
    Json segments;
    std::string answer;
  } cases[] = {
      {kEditedCall, Json::array(), "error: Invalid transcript"},
      {"unknown", Json::array(), "error: Invalid transcript"},
      {kEditedCall, Json::parse(R"([{"speaker":"Me","text":"x","startMs":0,"endMs":1}])"), "error: Invalid transcript"},
      {"unknown", Json::parse(R"([{"speaker":"you","text":"x","startMs":0,"endMs":1}])"), "error: Invalid transcript"},
      {"unknown", one_line, "error: Call not found"},
      {"dropped", one_line, "false"},
      {kEditedCall, Json::parse(R"([["me",null,"x",0]])"), bad_args + "segment 0: invalid length 4, expected 5 values"},
      {kEditedCall, Json::parse(R"([["me",null,"x",0,1,2]])"),
       bad_args + "segment 0: invalid length 6, expected 5 values"},
      {kEditedCall, Json::parse(R"([{"speaker":"me","text":"x","startMs":1.5,"endMs":2}])"),
       bad_args + "segment 0: `startMs` must be a 64-bit integer"},
      {kEditedCall, Json::parse(R"([{"speaker":"me","text":"x","startMs":0}])"),
       bad_args + "segment 0: missing field `endMs`"},
      {kEditedCall, Json::parse(R"([{"speaker":"me","text":"x","startMs":0,"endMs":1,"name":3}])"),
       bad_args + "segment 0: `name` must be a string or null"},
      {kEditedCall, Json::parse(R"({"speaker":"me"})"), bad_args + "expected an array of segments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_answer("call_transcript_replace", {{"id", c.id}, {"segments", c.segments}}), c.answer)
        << c.id << " " << dump_json(c.segments);
  }
  EXPECT_EQ(one("SELECT count(*) FROM transcript_segments"), "0");
  // The sum runs over both sessions, so 0 means that no refusal marked either call as cleaned.
  EXPECT_EQ(one("SELECT sum(cleaned) FROM sessions"), "0");
}

// A failure inside the replacement leaves the old transcript, the summary and
// the pieces as they were.
TEST_F(CallEditsTest, AFailedReplacementChangesNothing) {
  // The trigger refuses only the update of cleaned. Writes to the transcript and summary tables
  // are not blocked by it, so the old rows survive only if those writes share one transaction with
  // the update or come after it.
  exec(std::string("INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) VALUES ('") +
       kEditedCall + "', 'live:1', 'me', 'old', 0, 1); INSERT INTO call_summaries VALUES ('" + kEditedCall +
       "', '[]');" +
       "CREATE TRIGGER no_clean BEFORE UPDATE OF cleaned ON sessions BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  testing::write_file(dir_ / "Recordings" / (std::string(kEditedCall) + ".p0.m4a"), "piece");
  const Json segments = Json::parse(R"([["me",null,"new",0,1]])");
  EXPECT_EQ(command_answer("call_transcript_replace", {{"id", kEditedCall}, {"segments", segments}}),
            "error: disk full");
  EXPECT_EQ(column("SELECT id || ':' || text FROM transcript_segments"), std::vector<std::string>{"live:1:old"});
  EXPECT_EQ(one("SELECT count(*) FROM call_summaries"), "1");
  // A rollback does not bring back a deleted file, so the pieces may be removed only after the
  // database change has succeeded.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Recordings" / (std::string(kEditedCall) + ".p0.m4a")));
}

}  // namespace
}  // namespace korvel
