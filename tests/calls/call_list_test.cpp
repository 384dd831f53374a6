// The call list and one call in full, through the process command table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "calls/call_list.h"
#include "calls/call_rows.h"
#include "local/store_fixture.h"
#include "app/desktop_part/commands.h"

namespace korvel {
namespace {

// The tests put rows straight into the tables, run calls_list or call_detail through the command
// table, and wait for the answer with get(). Where an answer is compared as dumped text, the order
// of its keys counts as well as the values. Between them they fix which calls are visible, how
// lists are sorted and cut, and when a recording counts.
constexpr const char* kListedCall = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

class CallListTest : public testing::StoreTest {
 protected:
  // The title goes into the SQL as it stands: the default becomes SQL NULL, and a real title must
  // bring its own quotes, as in "'Weekly'".
  void call(const std::string& id, const std::string& started, int keep = 1, const std::string& title = "NULL") {
    exec(fmt::format("INSERT INTO sessions (id, started_at, title, keep) VALUES ('{}', '{}', {}, {})", id, started,
                     title, keep));
  }
  std::string command(const std::string& name, Json args = Json::object()) {
    auto answer = commands().call(name, std::move(args)).get();
    return answer ? dump_json(*answer) : "error: " + answer.error().message;
  }
  // An id that has no recording path still gets a file in the Recordings folder, so a test can
  // show that such a file is ignored.
  void recording(const std::string& id, size_t bytes) {
    const auto path = recording_path(id).value_or(dir_ / "Recordings" / (id + ".mp4"));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
};

// Call i starts at minute i, so the 50 newest of c00 to c59 are c59 down to c10. 'dropped' starts
// a month later and would come first if keep were not checked.
TEST_F(CallListTest, ListKeepsTheFiftyNewestKeptCalls) {
  EXPECT_EQ(command("calls_list"), "[]");
  for (int i = 0; i < 60; ++i) call(fmt::format("c{:02}", i), fmt::format("2026-01-01T10:{:02}:00Z", i));
  call("dropped", "2026-02-01T10:00:00Z", 0);
  auto answer = commands().call("calls_list", Json::object()).get();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->size(), 50u);
  EXPECT_EQ((*answer)[0]["id"], "c59");
  EXPECT_EQ((*answer)[49]["id"], "c10");
  // A call without a title is listed as "Call", and one without a consent row has told null.
  EXPECT_EQ(dump_json((*answer)[0]),
            R"({"id":"c59","title":"Call","when":"2026-01-01T10:59:00Z","open":0,"told":null})");
}

TEST_F(CallListTest, DetailOfACallWithEverything) {
  call(kListedCall, "2026-01-01T10:00:00Z", 1, "'Weekly'");
  // The id is spelled out in the SQL here and below, so it must change together with kListedCall.
  // Rows go in out of order: r0 starts first, and r10 and r2 both start at 500, where "r10" sorts
  // before "r2" because '1' is less than '2'.
  exec(
      "INSERT INTO transcript_segments (session_id, id, speaker, name, text, start_ms, end_ms) VALUES "
      "('6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'r2', 'them', 'Ann', 'second', 500, 900), "
      "('6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'r10', 'me', NULL, 'first', 500, 700),"
      "('6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'r0', 'me', NULL, 'zero', 100, 200)");
  // Two promises are open, so the list shows 2. The detail also has the done one but not the
  // dismissed p4, which at 50 ms would otherwise come first. The rest follow at_ms: p2, p3, p1.
  exec(
      "INSERT INTO promises (id, session_id, text, at_ms, status) VALUES "
      "('p1', '6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'send notes', 300, 'open'), ('p2', "
      "'6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'call back', 100, 'open'),"
      "('p3', '6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'done one', 200, 'done'), ('p4', "
      "'6f9619ff-8b86-d011-b42d-00cf4fc964ff', 'dropped', 50, 'dismissed')");
  // 31 moments are one more than the detail returns. Even numbers are questions, so moment 0 is
  // one.
  for (int i = 0; i < 31; ++i) {
    exec(
        fmt::format("INSERT INTO events (id, ts, kind, actor, text, entities, source_kind, source_ref) VALUES "
                    "('m{0}', '2026-01-01T10:00:{0:02}Z', '{1}', 'them', 'moment {0}', '[]', 'call', "
                    "'6f9619ff-8b86-d011-b42d-00cf4fc964ff')",
                    i, i % 2 ? "claim" : "question"));
  }
  // This event is an hour older than the others, so it would be the first moment if answers were
  // counted as moments.
  exec(
      "INSERT INTO events (id, ts, kind, actor, text, entities, source_kind, source_ref) VALUES "
      "('a1', '2026-01-01T09:00:00Z', 'answer', 'them', 'an answer', '[]', 'call', "
      "'6f9619ff-8b86-d011-b42d-00cf4fc964ff')");
  exec(
      "INSERT INTO consent (session_id, told_at) VALUES ('6f9619ff-8b86-d011-b42d-00cf4fc964ff', "
      "'2026-01-01T10:01:00Z')");
  recording(kListedCall, 1025);

  auto list = commands().call("calls_list", Json::object()).get();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]["open"], 2);
  EXPECT_EQ((*list)[0]["told"], "2026-01-01T10:01:00Z");

  auto detail = commands().call("call_detail", Json{{"id", kListedCall}}).get();
  ASSERT_TRUE(detail) << detail.error().message;
  const auto& d = *detail;
  EXPECT_EQ(d["title"], "Weekly");
  EXPECT_EQ(d["endedAt"], nullptr);
  EXPECT_EQ(dump_json(d["segments"][0]),
            R"({"id":"r0","speaker":"me","name":null,"text":"zero","startMs":100,"endMs":200})");
  EXPECT_EQ(d["segments"][1]["id"], "r10") << "equal starts order by id as text";
  EXPECT_EQ(d["segments"][2]["id"], "r2");
  ASSERT_EQ(d["moments"].size(), 30u);
  EXPECT_EQ(dump_json(d["moments"][0]), R"({"kind":"question","text":"moment 0"})");
  EXPECT_EQ(dump_json(d["tasks"]), R"([{"id":"p2","text":"call back","status":"open","atMs":100},)"
                                   R"({"id":"p3","text":"done one","status":"done","atMs":200},)"
                                   R"({"id":"p1","text":"send notes","status":"open","atMs":300}])");
  EXPECT_EQ(d["hasRecording"], true);
  EXPECT_EQ(d["toldAt"], "2026-01-01T10:01:00Z");
  EXPECT_EQ(d["cleaned"], false);
  // items() walks the keys in the answer's own order, so this fixes both the set of fields and
  // their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "startedAt", "endedAt", "segments", "moments", "tasks",
                                            "hasRecording", "project", "cleaned", "toldAt"}));
}

// A call's consent time is read with a kept statement: once the detail is
// answered, no statement of the timeline connection is left on a row.
TEST_F(CallListTest, DetailLeavesNoStatementOpen) {
  call(kListedCall, "2026-01-01T10:00:00Z");
  // The consent row matters: without one the query would run to its end at once and could not be
  // left standing on a row.
  exec(fmt::format("INSERT INTO consent (session_id, told_at) VALUES ('{}', '2026-01-01T10:01:00Z')", kListedCall));
  auto detail = commands().call("call_detail", Json{{"id", kListedCall}}).get();
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ((*detail)["toldAt"], "2026-01-01T10:01:00Z");
  auto db = store_->timeline.lock();
  ASSERT_TRUE(db);
  // sqlite3_next_stmt gives the first prepared statement for a null pointer and then the one after
  // stmt. A statement is busy when it has been stepped but neither finished nor reset; left so, it
  // would hold its read transaction open. The SQL text in the message names the culprit.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt((*db)->raw(), nullptr); stmt;
       stmt = sqlite3_next_stmt((*db)->raw(), stmt)) {
    EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << sqlite3_sql(stmt);
  }
}

TEST_F(CallListTest, RecordingSizeAndMissingCalls) {
  call(kListedCall, "2026-01-01T10:00:00Z");
  call("hidden", "2026-01-01T11:00:00Z", 0);
  struct Case {
    long bytes;
    bool has;
  } cases[] = {{-1, false}, {1024, false}, {1025, true}};
  // The limit lies between 1024 and 1025 bytes: a file must be larger than 1024 to count. With -1
  // no file is written, and the remove before each case clears the one from the case before.
  for (const auto& c : cases) {
    std::filesystem::remove(*recording_path(kListedCall));
    if (c.bytes >= 0) recording(kListedCall, static_cast<size_t>(c.bytes));
    auto d = commands().call("call_detail", Json{{"id", kListedCall}}).get();
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["hasRecording"], c.has) << c.bytes;
    EXPECT_EQ((*d)["toldAt"], nullptr);
  }
  // a call whose id is no UUID has no recording, whatever lies in the folder
  call("c2", "2026-01-01T12:00:00Z");
  // 2000 bytes is above the size limit, so the answer false can only come from the id.
  recording("c2", 2000);
  auto plain = commands().call("call_detail", Json{{"id", "c2"}}).get();
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["hasRecording"], false);
  // A call that is not kept gives the same error as one that does not exist, while a missing id is
  // refused earlier, as a bad argument.
  EXPECT_EQ(command("call_detail", Json{{"id", "nope"}}), "error: Query returned no rows");
  EXPECT_EQ(command("call_detail", Json{{"id", "hidden"}}), "error: Query returned no rows");
  EXPECT_EQ(command("call_detail", Json::object()),
            "error: invalid args `id` for command `call_detail`: command call_detail missing required key id");
}

}  // namespace
}  // namespace korvel
