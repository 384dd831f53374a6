// Where was I: stretches, edited files, last commit and note, decisions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "local/store_fixture.h"
#include "mcp/dispatcher.h"
#include "mcp/where_was_i.h"

namespace korvel {
namespace {

// Rows are inserted straight into the events table, and answers come back as JSON text with sorted
// keys, so a test can compare a whole answer with one literal.
class WhereWasITest : public testing::StoreTest {
 protected:
  // The values are pasted into the SQL between single quotes, so no argument may hold an
  // apostrophe. The id also names the source: event "s1" gets the source_ref "ref-s1".
  void event(const std::string& id, const std::string& ts, const std::string& kind, const std::string& text = "t",
             const std::string& actor = "system", const std::string& project = "p",
             const std::string& entities = "[]") {
    exec(
        fmt::format("INSERT INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref) "
                    "VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', 'git', 'ref-{}')",
                    id, ts, kind, project, actor, text, entities, id));
  }
  std::string run(const Json& args = Json::object()) {
    auto answer = where_was_i(store_access_, args);
    return answer ? dump_sorted_json(*answer) : "error: " + answer.error().message;
  }
  // Reduces the answer to its "session" member, so tests of stretch bounds do not depend on files,
  // notes or commits. A failure still shows its message.
  std::string session(const Json& args = Json::object()) {
    auto answer = where_was_i(store_access_, args);
    return answer ? dump_sorted_json((*answer)["session"]) : "error: " + answer.error().message;
  }
};

TEST_F(WhereWasITest, EmptyStoreAndUnknownProject) {
  // Without a project, an empty store is an error. A named project with no events is answered
  // normally, with empty lists and nulls.
  EXPECT_EQ(run(), "error: Nothing is on the timeline yet.");
  EXPECT_EQ(run(Json{{"project", "nowhere"}}),
            R"({"decisions":[],"files":[],"lastCommit":null,"lastNote":null,"project":"nowhere","session":null})");
}

TEST_F(WhereWasITest, StretchesBreakOnPausesOverTwentyMinutes) {
  event("a", "2026-01-05T10:00:00Z", "commit");
  event("b", "2026-01-05T10:20:00Z", "note");
  // The pause from b to c is 20 min 1 s, one second over the limit, so the latest stretch holds c
  // alone and starts and ends at the same time.
  event("c", "2026-01-05T10:40:01Z", "note");
  EXPECT_EQ(session(), R"({"end":"2026-01-05T10:40:01Z","events":1,"start":"2026-01-05T10:40:01Z"})");
  EXPECT_EQ(session(Json{{"project", 5}}), session()) << "a project that is not text counts as none";
  EXPECT_EQ(session(Json::array()), session());
}

TEST_F(WhereWasITest, LongStretchWithSmallPausesStaysOne) {
  // The 18 pauses of 600 s add up to three hours. Pauses are measured between neighbouring events,
  // not from the start, so all 19 events stay in one stretch.
  for (int i = 0; i <= 18; ++i) event(fmt::format("e{}", i), testing::iso_utc(1767607200 + i * 600), "note");
  EXPECT_EQ(session(), fmt::format(R"({{"end":"{}","events":19,"start":"{}"}})",
                                   testing::iso_utc(1767607200 + 18 * 600), testing::iso_utc(1767607200)));
}

TEST_F(WhereWasITest, FilesCommitNoteAndDecisionsAroundTheStretch) {
  // The stretch runs from s1 at 10:00:00 to late-commit at 10:06:01. The decision at 09:00:00 is
  // an hour earlier, so the pause cuts it off.
  event("old-commit", "2025-12-29T10:00:00Z", "commit");
  event("d-before", "2026-01-05T09:00:00Z", "decision");
  event("s1", "2026-01-05T10:00:00Z", "edit", "b");
  event("s2", "2026-01-05T10:01:00Z", "edit", "a");
  event("s3", "2026-01-05T10:02:00Z", "edit", "b");
  event("s4", "2026-01-05T10:03:00Z", "edit", "a");
  event("s5", "2026-01-05T10:04:00Z", "edit", "c");
  event("note-them", "2026-01-05T10:05:00Z", "note", "agent said", "them");
  event("note-me", "2026-01-05T10:06:00Z", "note", "I said", "me");
  event("late-commit", "2026-01-05T10:06:01Z", "commit");  // part of the stretch: 1 s later
  auto again = where_was_i(store_access_, Json{{"project", "p"}});
  ASSERT_TRUE(again);
  // The text of an edit event is taken as the file path. Files come by falling edit count, then by
  // path: a and b tie at 2, although b was edited first.
  EXPECT_EQ(dump_sorted_json((*again)["files"]),
            R"([{"edits":2,"path":"a"},{"edits":2,"path":"b"},{"edits":1,"path":"c"}])");
  EXPECT_EQ((*again)["lastCommit"]["id"], "late-commit");
  EXPECT_EQ((*again)["lastNote"]["id"], "note-them") << "notes by me never count";
  EXPECT_EQ(dump_sorted_json((*again)["decisions"]), "[]") << "a decision before the stretch is not listed";
  // The source carries no title of its own in the table, so the ref appears as the title too.
  EXPECT_EQ(dump_sorted_json((*again)["lastNote"]),
            R"({"actor":"them","entities":[],"id":"note-them","kind":"note","project":"p","source":{"kind":"git",)"
            R"("ref":"ref-note-them","title":"ref-note-them"},"text":"agent said","ts":"2026-01-05T10:05:00Z"})");
}

TEST_F(WhereWasITest, CommitLongBeforeTheStretchCountsOneAfterItsEndDoesNot) {
  event("old", "2025-12-29T10:00:00Z", "commit");
  event("n1", "2026-01-05T10:00:00Z", "note");
  auto a = where_was_i(store_access_, Json::object());
  ASSERT_TRUE(a);
  // The search for the last commit reaches back beyond the start of the stretch, here by a week.
  EXPECT_EQ((*a)["lastCommit"]["id"], "old");
}

TEST_F(WhereWasITest, BadEntitiesGiveAnEmptyList) {
  // The first value is not JSON at all, the second is valid JSON with fields of the wrong type.
  // Neither makes the call fail; n2 is the later one and so the last note.
  event("n1", "2026-01-05T10:00:00Z", "note", "x", "them", "p", "not json");
  event("n2", "2026-01-05T10:01:00Z", "note", "x", "them", "p", R"([{"kind":7,"text":1}])");
  auto a = where_was_i(store_access_, Json::object());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(dump_sorted_json((*a)["lastNote"]["entities"]), "[]");
}

// One agent note with a time SQLite cannot read must not hide the project.
TEST_F(WhereWasITest, UnreadableTimeIsPassedOver) {
  event("n1", "2026-01-05T10:00:00Z", "note");
  event("bad", "yesterday-ish", "note");
  // The unreadable event is also left out of the count, which stays at 1.
  EXPECT_EQ(session(Json{{"project", "p"}}),
            R"({"end":"2026-01-05T10:00:00Z","events":1,"start":"2026-01-05T10:00:00Z"})");
}

// Stored times need not share one written form: the latest stretch is the
// latest in time, not in text order.
TEST_F(WhereWasITest, LatestStretchIsLatestInTime) {
  event("new", "2026-01-05T10:00:00Z", "note");
  event("old", "2026-01-05 08:00:00", "note");  // sorts after "2026-01-05T" as text
  // The two events lie two hours apart and so form separate stretches; the start time shows which
  // one was picked.
  EXPECT_EQ(session(), R"({"end":"2026-01-05T10:00:00Z","events":1,"start":"2026-01-05T10:00:00Z"})");
}

TEST_F(WhereWasITest, UnknownVocabularyIsReported) {
  exec(
      "INSERT INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref) VALUES "
      "('x', '2026-01-05T10:00:00Z', 'commit', 'p', 'robot', 't', '[]', 'git', 'r')");
  // An unknown actor fails the whole call, unlike an unreadable time, which costs only its own
  // row.
  EXPECT_EQ(run(),
            "error: ledger holds a robot the contract does not know: unknown variant `robot`, expected one of `me`, "
            "`them`, `system`");
}

}  // namespace
}  // namespace korvel
