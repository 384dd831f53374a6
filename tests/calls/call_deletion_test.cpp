// Deleting a call through the process command table: all of its rows and
// files, or, when the database fails part-way, none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/store_fixture.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

constexpr const char* kDeletedCall = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* kOther = "00000000-0000-4000-8000-000000000001";

class CallDeletionTest : public testing::StoreTest {
 protected:
  // A call with a row in every table and its files, plus another call.
  void seed(const std::string& id, const std::string& consent = "told_at") {
    for (const std::string& call : {id, std::string(kOther)}) {
      exec("INSERT OR REPLACE INTO sessions (id, started_at) VALUES ('" + call +
           "', 't');"
           "INSERT OR REPLACE INTO events (id, ts, kind, actor, text, source_kind, source_ref, session_id) VALUES"
           " ('s" +
           call + "', 't', 'claim', 'them', 'x', 'call', 'elsewhere', '" + call +
           "'),"
           " ('c" +
           call + "', 't', 'question', 'them', 'x', 'call', '" + call +
           "', NULL);"
           "INSERT OR REPLACE INTO promises (id, session_id, text, at_ms, status) VALUES ('p" +
           call + "', '" + call +
           "', 't', 1, 'open');"
           "INSERT OR REPLACE INTO cards VALUES ('k" +
           call + "', '" + call +
           "', '{}', 't');"
           "INSERT OR REPLACE INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) VALUES ('" +
           call +
           "', '1', 'me', 'hi', 0, 1);"
           "INSERT OR REPLACE INTO call_summaries VALUES ('" +
           call +
           "', '[]');"
           "INSERT OR REPLACE INTO consent (session_id, " +
           consent + ") VALUES ('" + call + "', 't');");
      testing::write_file(file(call + ".mp4"), "video");
      testing::write_file(file(call + ".p0.m4a"), "piece");
    }
  }
  std::filesystem::path file(const std::string& name) { return dir_ / "Recordings" / name; }
  // The number of rows of the call in each table, in one line.
  std::string rows_of(const std::string& id) {
    std::string out;
    for (const std::string where :
         {"sessions WHERE id", "events WHERE session_id", "events WHERE source_ref", "promises WHERE session_id",
          "cards WHERE session_id", "transcript_segments WHERE session_id", "call_summaries WHERE session_id",
          "consent WHERE session_id"}) {
      // not lock(): one test poisons it on purpose
      auto db = store_->timeline.lock_anyway();
      out += testing::column_of(*db, "SELECT count(*) FROM " + where + " = '" + id + "'")[0];
    }
    return out;
  }
  std::string files_of(const std::string& id) {
    return std::string(std::filesystem::exists(file(id + ".mp4")) ? "mp4" : "-") + "," +
           (std::filesystem::exists(file(id + ".p0.m4a")) ? "m4a" : "-");
  }
};

TEST_F(CallDeletionTest, RemovesEveryRowAndFileOfTheCallOnly) {
  seed(kDeletedCall);
  EXPECT_EQ(command_answer("delete_call", {{"id", kDeletedCall}}), "true");
  EXPECT_EQ(rows_of(kDeletedCall), "00000000");
  EXPECT_EQ(files_of(kDeletedCall), "-,-");
  EXPECT_EQ(rows_of(kOther), "11111111");
  EXPECT_EQ(files_of(kOther), "mp4,m4a");
  EXPECT_NE(testing::read_file(dir_ / "launch.log").find(std::string("calls: delete ") + kDeletedCall + ": deleted"),
            std::string::npos);
}

TEST_F(CallDeletionTest, AnObjectionOutlivesTheCall) {
  seed(kDeletedCall, "objected_at");
  EXPECT_EQ(command_answer("delete_call", {{"id", kDeletedCall}}), "true");
  EXPECT_EQ(rows_of(kDeletedCall), "00000001");
}

TEST_F(CallDeletionTest, LeftoversOfAnUnknownCallGoAndItIsNotFound) {
  seed(kDeletedCall);
  exec(std::string("DELETE FROM sessions WHERE id = '") + kDeletedCall + "'");
  EXPECT_EQ(command_answer("delete_call", {{"id", kDeletedCall}}), "error: That call was not found.");
  EXPECT_EQ(rows_of(kDeletedCall), "00000000");
  EXPECT_EQ(files_of(kDeletedCall), "-,-");
  EXPECT_NE(
      testing::read_file(dir_ / "launch.log").find(std::string("calls: delete ") + kDeletedCall + ": no such call"),
      std::string::npos);
}

// Files are named after the lower-case form: an id in capitals still finds
// them, and an id that is no UUID never names a file.
TEST_F(CallDeletionTest, FilesComeFromTheCanonicalId) {
  const std::string upper = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
  seed(upper);
  testing::write_file(file(std::string(kDeletedCall) + ".mp4"), "video");
  testing::write_file(file(std::string(kDeletedCall) + ".p0.m4a"), "piece");
  EXPECT_EQ(command_answer("delete_call", {{"id", upper}}), "true");
  EXPECT_EQ(rows_of(upper), "00000000");
  EXPECT_EQ(files_of(kDeletedCall), "-,-");
  EXPECT_EQ(files_of(upper), "mp4,m4a") << "files named otherwise are not the call's";

  seed("not-a-uuid");
  EXPECT_EQ(command_answer("delete_call", {{"id", "not-a-uuid"}}), "true");
  EXPECT_EQ(rows_of("not-a-uuid"), "00000000");
  EXPECT_EQ(files_of("not-a-uuid"), "mp4,m4a");
}

// A call stored under the lower-case form and deleted through its capitals:
// its rows go with its files, and it was found.
TEST_F(CallDeletionTest, AnIdInAnotherLetterCaseDeletesTheStoredCall) {
  seed(kDeletedCall);
  EXPECT_EQ(command_answer("delete_call", {{"id", "6F9619FF-8B86-D011-B42D-00CF4FC964FF"}}), "true");
  EXPECT_EQ(rows_of(kDeletedCall), "00000000");
  EXPECT_EQ(files_of(kDeletedCall), "-,-");
  EXPECT_EQ(rows_of(kOther), "11111111");
}

// A database failure at any step leaves the whole call: every row and both
// files.
TEST_F(CallDeletionTest, AFailurePartWayLeavesTheCallWhole) {
  for (const char* table : {"promises", "call_summaries", "consent", "sessions"}) {
    SCOPED_TRACE(table);
    exec(
        "DELETE FROM sessions; DELETE FROM events; DELETE FROM promises; DELETE FROM cards;"
        "DELETE FROM transcript_segments; DELETE FROM call_summaries; DELETE FROM consent;");
    seed(kDeletedCall);
    exec(std::string("CREATE TRIGGER fail BEFORE DELETE ON ") + table +
         " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    EXPECT_EQ(command_answer("delete_call", {{"id", kDeletedCall}}), "error: disk I/O error");
    exec("DROP TRIGGER fail");
    EXPECT_EQ(rows_of(kDeletedCall), "11111111");
    EXPECT_EQ(files_of(kDeletedCall), "mp4,m4a");
  }
  // and the next attempt goes through
  EXPECT_EQ(command_answer("delete_call", {{"id", kDeletedCall}}), "true");
  EXPECT_EQ(rows_of(kDeletedCall), "00000000");
}

TEST_F(CallDeletionTest, APoisonedLockChangesNothing) {
  seed(kDeletedCall);
  try {
    auto held = store_->timeline.lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
    // the lock is now poisoned, as after a failed holder
  }
  EXPECT_EQ(command_answer("delete_call", {{"id", kDeletedCall}}), "error: poisoned lock: another task failed inside");
  EXPECT_EQ(files_of(kDeletedCall), "mp4,m4a");
  EXPECT_EQ(rows_of(kDeletedCall), "11111111");
}

}  // namespace
}  // namespace korvel
