// The panel snapshot's shapes and its windows.
#include "app/panel_snapshot.h"

#include "app/desktop_part/commands.h"
#include "local/store_fixture.h"

namespace korvel {
namespace {

// Each test writes its rows with raw SQL and reads them back through the `panel_snapshot` command,
// so the command's registration and its JSON are checked together.
class SnapshotTest : public testing::StoreTest {
 protected:
  std::string snapshot() {
    auto result = commands().call("panel_snapshot").get();
    return result ? dump_json(*result) : "error: " + result.error().message;
  }
  // A failed call answers "error: ...", which does not parse as JSON, so the fallback is a default
  // Json and the test fails at its comparison.
  Json snapshot_json() { return parse_json(snapshot()).value_or(Json()); }
  // The id is pasted into the SQL unescaped, so it must hold no single quote.
  void add_event(const std::string& id, std::time_t at) {
    exec("INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref) VALUES ('" + id + "', '" +
         testing::iso_utc(at) + "', 'note', 'me', 'x', 'agent', 'a')");
  }
};

TEST_F(SnapshotTest, EmptyStoreAnswersAllFourKeys) {
  EXPECT_EQ(snapshot(), R"({"brief":null,"recent":[],"morning":[],"owed":[]})");
}

// Yesterday is local midnight to local midnight (TZ fixed), start included.
TEST_F(SnapshotTest, MorningLineCountsYesterdaysEventsInLocalTime) {
  // The zone is set before the day starts are computed. At UTC+5:30 local midnight is 18:30 UTC of
  // the date before, so a count by UTC dates would split the days elsewhere and miss these
  // numbers.
  testing::ScopedTimeZone tz("Asia/Kolkata");
  const std::time_t today = testing::local_day_start(std::time(nullptr));
  const std::time_t yesterday = testing::local_day_start(std::time(nullptr), -1);
  add_event("yesterday-start", yesterday);
  EXPECT_EQ(snapshot_json()["morning"], Json::array({"Yesterday: 1 things on your timeline."}));
  // Of these three only the last second of yesterday counts, since today's start is already
  // outside: 1 + 1 = 2.
  add_event("before-yesterday", yesterday - 1);
  add_event("today-start", today);
  add_event("last-second-of-yesterday", today - 1);
  EXPECT_EQ(snapshot_json()["morning"], Json::array({"Yesterday: 2 things on your timeline."}));
}

TEST_F(SnapshotTest, RecentListsThreeNewestKeptCalls) {
  // `dropped` is the newest but has keep 0, and s1 is the fourth kept call, so both stay out. s4
  // has two open promises, the only one of s3 is done, and the NULL title of s2 reads as "Call".
  exec(
      "INSERT INTO sessions (id, started_at, title, keep) VALUES"
      " ('s1', '2024-01-01T10:00:00Z', 'One', 1), ('s2', '2024-01-02T10:00:00Z', NULL, 1),"
      " ('s3', '2024-01-03T10:00:00Z', 'Three', 1), ('s4', '2024-01-04T10:00:00Z', 'Four', 1),"
      " ('dropped', '2024-01-09T10:00:00Z', 'Newest but dropped', 0);"
      "INSERT INTO consent (session_id, told_at) VALUES ('s4', '2024-01-04T10:01:00Z');"
      "INSERT INTO promises (id, session_id, text, at_ms, status) VALUES"
      " ('p1', 's4', 'a', 1, 'open'), ('p2', 's4', 'b', 2, 'open'), ('p3', 's3', 'c', 3, 'done');");
  EXPECT_EQ(dump_json(snapshot_json()["recent"]),
            R"([{"id":"s4","title":"Four","when":"2024-01-04T10:00:00Z","open":2,"told":"2024-01-04T10:01:00Z"},)"
            R"({"id":"s3","title":"Three","when":"2024-01-03T10:00:00Z","open":0,"told":null},)"
            R"({"id":"s2","title":"Call","when":"2024-01-02T10:00:00Z","open":0,"told":null}])");
}

TEST_F(SnapshotTest, OwedListsTwentyLatestOpenTasks) {
  // The times run from 0 to 24, so the twenty latest are task 24 down to task 5.
  for (int i = 0; i < 25; ++i) {
    exec("INSERT INTO promises (id, text, at_ms, status) VALUES ('o" + std::to_string(i) + "', 'task " +
         std::to_string(i) + "', " + std::to_string(i) + ", 'open')");
  }
  // At time 100 these would lead the list if their status let them in; "Open" shows that the match
  // is case-sensitive.
  for (const char* status : {"done", "dismissed", "drafted", "sent", "Open"}) {
    exec(std::string("INSERT INTO promises (id, text, at_ms, status) VALUES ('") + status + "', 'closed', 100, '" +
         status + "')");
  }
  Json owed = snapshot_json()["owed"];
  ASSERT_EQ(owed.size(), 20u);
  EXPECT_EQ(owed.front(), "task 24");
  EXPECT_EQ(owed.back(), "task 5");
}

TEST_F(SnapshotTest, AMissingTableFailsWithTheDatabaseMessage) {
  // One failing query turns the whole answer into an error; no partial snapshot comes back.
  exec("DROP TABLE promises");
  EXPECT_EQ(snapshot(), "error: no such table: promises");
}

}  // namespace
}  // namespace korvel
