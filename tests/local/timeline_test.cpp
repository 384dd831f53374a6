// Timeline writes: the forgotten check, replacement, entities JSON, stopping
// at the first error, the batch counts, and reading names back.
#include "local/timeline.h"

#include <sqlite3.h>

#include <functional>

#include "local/timeline_db.h"
#include "store_fixture.h"
#include "support/full_disk.h"

namespace korvel {
namespace {

using testing::StoreTest;
using testing::TempDir;

// Builds an event whose text follows from its id and whose source is the same each time. entities
// and session_id keep their defaults, which the replacement test relies on.
Event event(std::string id, std::string ts, EventKind kind = EventKind::kNote) {
  Event e;
  e.id = std::move(id);
  e.ts = std::move(ts);
  e.kind = kind;
  // Reads e.id rather than id, because the parameter was moved from above.
  e.text = "text of " + e.id;
  e.source = {SourceKind::kGit, "title", "/repo"};
  return e;
}

// Gives each test its own database file. dir_ is declared before db_, so db_ is destroyed first
// and the connection is gone before its folder object is.
class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_timeline_db(dir_ / "korvel.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }
  // Sorted by id, not by insertion, so expected lists must be alphabetical: "at-14-05" comes
  // before "before-midnight".
  std::vector<std::string> ids() { return testing::column_of(db_, "SELECT id FROM events ORDER BY id"); }

  TempDir dir_;
  Db db_;
};

// The second timestamp cannot be read as a time, yet its event must be stored and counted like the
// first.
TEST_F(TimelineTest, WithoutForgottenTableEveryEventIsWritten) {
  auto n = insert_events(db_, {event("a", "2024-01-01T00:00:00Z"), event("b", "garbage")});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

// The user forgot today at 14:00 local time (TZ fixed): both ends of the
// range are forgotten, later today is not.
TEST_F(TimelineTest, ForgottenRangeEdgesInLocalTime) {
  // Must come before the day start is computed, since local midnight depends on the zone.
  testing::ScopedTimeZone tz("Europe/Berlin");
  const std::time_t now = std::time(nullptr);
  const std::time_t day = testing::local_day_start(now);
  const std::time_t forgot_at = day + 14 * 3600;
  ASSERT_TRUE(db_.exec("CREATE TABLE forgotten (since INTEGER NOT NULL, until INTEGER NOT NULL);"));
  // The range is stored in epoch seconds, while the events carry UTC text. Midnight in Berlin is
  // 22:00 or 23:00 UTC of the date before, so comparing UTC dates would give wrong answers at the
  // edges.
  ASSERT_TRUE(db_.execute("INSERT INTO forgotten VALUES (?1, ?2)", std::int64_t(day), std::int64_t(forgot_at)));
  struct Case {
    const char* id;
    std::time_t at;
    bool written;
  } cases[] = {
      {"before-midnight", day - 1, true},  {"midnight", day, false},
      {"at-13", day + 13 * 3600, false},   {"at-14-end", forgot_at, false},
      {"at-14-05", forgot_at + 300, true},
  };
  std::vector<Event> events;
  for (const auto& c : cases) events.push_back(event(c.id, testing::iso_utc(c.at)));
  events.push_back(event("unreadable-ts", "not a time"));  // NULL seconds: never forgotten
  auto n = insert_events(db_, events);
  ASSERT_TRUE(n) << n.error().message;
  // Six events go in; midnight, at-13 and at-14-end fall in the range, which leaves three written.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"at-14-05", "before-midnight", "unreadable-ts"}));
}

TEST_F(TimelineTest, ABrokenForgottenCheckFailsTheWriteInsteadOfLettingEventsThrough) {
  // The table exists, so this differs from having no table at all: the check runs and fails
  // because its column is missing.
  ASSERT_TRUE(db_.exec("CREATE TABLE forgotten (begins INTEGER, ends INTEGER);"));  // not the expected columns
  auto n = insert_events(db_, {event("a", "2024-01-01T00:00:00Z")});
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("since"), std::string::npos) << n.error().message;
  EXPECT_TRUE(ids().empty());
}

// The second event carries no entities and no session id, so a merge of the two rows would show up
// as a leftover "Ana" or "call-1".
TEST_F(TimelineTest, AStoredIdIsReplacedWhole) {
  Event first = event("x", "2024-01-01T00:00:00Z");
  first.entities = {{EntityKind::kPerson, "Ana", "ana", 0, 3}};
  first.session_id = "call-1";
  ASSERT_TRUE(insert_events(db_, {first}));
  Event second = event("x", "2024-01-02T00:00:00Z", EventKind::kCommit);
  ASSERT_TRUE(insert_events(db_, {second}));
  // In SQL, joining text with NULL gives NULL, so without coalesce a cleared session_id would
  // blank the whole compared string.
  EXPECT_EQ(testing::column_of(db_,
                               "SELECT ts || '|' || kind || '|' || entities || '|' || coalesce(session_id, "
                               "'none') FROM events"),
            std::vector<std::string>{"2024-01-02T00:00:00Z|commit|[]|none"});
}

TEST_F(TimelineTest, EntitiesAreStoredAsCompactJsonInFixedKeyOrder) {
  Event e = event("q", "2024-01-01T00:00:00Z");
  e.text = "ask \"Bo\" now";
  // Offsets are half open and include the quotes: in `ask "Bo" now` the opening quote is at 4 and
  // the closing one at 7, so end is 8.
  e.entities = {{EntityKind::kPerson, "\"Bo\"", "bo", 4, 8}};
  ASSERT_TRUE(insert_events(db_, {e}));
  // The order is kind, text, ref, start, end. Keys sorted by name would put end first and fail
  // this comparison.
  EXPECT_EQ(testing::column_of(db_, "SELECT entities FROM events"),
            std::vector<std::string>{R"([{"kind":"person","text":"\"Bo\"","ref":"bo","start":4,"end":8}])"});
}

TEST_F(TimelineTest, StopsAtTheFirstErrorKeepingEarlierRowsCommitted) {
  // RAISE(ABORT) undoes only the statement that fired the trigger and leaves earlier work of an
  // open transaction in place, so whether e1 and e2 last is up to insert_events.
  ASSERT_TRUE(
      db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = 'e3' "
               "BEGIN SELECT RAISE(ABORT, 'refused e3'); END;"));
  std::vector<Event> events;
  for (int i = 1; i <= 5; ++i) events.push_back(event("e" + std::to_string(i), "2024-01-01T00:00:00Z"));
  auto n = insert_events(db_, events);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "refused e3");
  // Seen from another connection: the two rows were committed.
  auto other = Db::open((dir_ / "korvel.sqlite").string(), OpenMode::kReadOnly);
  ASSERT_TRUE(other);
  // e4 and e5 would pass the trigger, so their absence shows that writing stopped at e3 instead of
  // skipping it.
  EXPECT_EQ(testing::column_of(*other, "SELECT id FROM events ORDER BY id"), (std::vector<std::string>{"e1", "e2"}));
}

// A disk that is full at the commit of a write: the error is answered, and
// once there is room again the connection writes on (its next rows reach the
// file) and does not keep the write lock from another process.
TEST_F(TimelineTest, AFailedCommitLeavesTheConnectionWritable) {
  using Write = std::function<Status(Db&, const std::string&)>;
  // Both writers are reduced to a Status, so one loop can put them through the same steps. The row
  // id is passed in to tell lost rows from kept ones.
  const Write events_only = [](Db& db, const std::string& id) -> Status {
    auto n = insert_events(db, {event(id, "2024-01-01T00:00:00Z", EventKind::kCommit)});
    if (!n) return std::unexpected(n.error());
    return {};
  };
  const Write terms_and_events = [](Db& db, const std::string& id) -> Status {
    HistoryBatch batch{"korvel", {{id, id, EntityKind::kPerson}}, {event(id, "2024-01-01T00:00:00Z")}};
    auto n = upsert_entities(db, batch);
    if (!n) return std::unexpected(n.error());
    return {};
  };
  testing::FullDisk disk;
  const auto file = (dir_ / "korvel.sqlite").string();
  auto reopened = open_timeline_db(file);  // through the disk's layer, made the default just now
  ASSERT_TRUE(reopened);
  // Replaces the connection from SetUp, which was opened before that layer became the default and
  // so would not meet the full disk.
  db_ = std::move(*reopened);
  for (const auto& [name, write] : {std::pair{"insert_events", events_only}, {"upsert_entities", terms_and_events}}) {
    SCOPED_TRACE(name);
    disk.fill(file);
    auto failed = write(db_, std::string(name) + "-lost");
    // Room is given back before the checks, so only the one write above meets a full disk.
    disk.free_space();
    ASSERT_FALSE(failed) << "the disk was never full";
    EXPECT_EQ(failed.error().message, "database or disk is full");
    // Autocommit is 1 outside a transaction and 0 inside one. SQLite can keep a transaction open
    // after a failed COMMIT, and then the next BEGIN on this connection would be refused.
    EXPECT_EQ(sqlite3_get_autocommit(db_.raw()), 1) << "the failed commit left its transaction open";

    ASSERT_TRUE(write(db_, std::string(name) + "-kept"));
    auto other = Db::open(file);
    ASSERT_TRUE(other);
    sqlite3_busy_timeout(other->raw(), 0);  // a held lock fails at once
    // The pattern matches both the "-lost" and the "-kept" id of this round, so finding one row
    // also proves the lost one never reached the file. Rows of the earlier round are filtered out.
    EXPECT_EQ(testing::column_of(*other, "SELECT id FROM events WHERE id LIKE '" + std::string(name) + "%'"),
              std::vector<std::string>{std::string(name) + "-kept"});
    // BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would wait until the
    // first write and prove nothing.
    EXPECT_TRUE(other->exec("BEGIN IMMEDIATE")) << "the write lock is still held";
    // Releases the lock just taken, which the next round's write through db_ needs.
    other->rollback();
  }
}

TEST_F(TimelineTest, UpsertCountsTermsAndCommitsAndSkipsForgotten) {
  ASSERT_TRUE(
      db_.exec("CREATE TABLE forgotten (since INTEGER NOT NULL, until INTEGER NOT NULL);"
               "INSERT INTO forgotten VALUES (1000, 2000);"));
  HistoryBatch batch;
  batch.project = "korvel";
  // "Ana" is listed twice on purpose: the duplicate is counted as a term but makes no second row.
  batch.terms = {
      {"Ana", "ana", EntityKind::kPerson}, {"main", "main", EntityKind::kBranch}, {"Ana", "ana", EntityKind::kPerson}};
  for (int i = 0; i < 10; ++i) {
    batch.events.push_back(
        event("c" + std::to_string(i), "2024-01-01T00:00:00Z", i < 4 ? EventKind::kCommit : EventKind::kNote));
  }
  batch.events[0].ts = "1970-01-01T00:25:00Z";  // 1500 s: forgotten, still counted as a commit
  auto counts = upsert_entities(db_, batch);
  ASSERT_TRUE(counts) << counts.error().message;
  // Three terms as given, duplicate included, and four commits (i from 0 to 3), although one of
  // them was not stored.
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{3, 4}));
  EXPECT_EQ(testing::column_of(db_, "SELECT count(*) FROM events"), std::vector<std::string>{"9"});
  EXPECT_EQ(testing::column_of(db_, "SELECT text || ':' || kind || ':' || project FROM entities ORDER BY 1"),
            (std::vector<std::string>{"Ana:person:korvel", "main:branch:korvel"}));
  // The same terms under another project must move the stored rows over. If they were added beside
  // the old ones, both project names would come back.
  batch.project = "other";
  batch.events.clear();
  ASSERT_TRUE(upsert_entities(db_, batch));
  EXPECT_EQ(testing::column_of(db_, "SELECT DISTINCT project FROM entities"), std::vector<std::string>{"other"});
}

TEST_F(TimelineTest, StoredNamesReadBackExactlyOrFailForThatRow) {
  struct Case {
    const char* kind;
    const char* actor;
    const char* source;
    bool ok;
  } cases[] = {
      {"call_end", "me", "call", true},  {"Call_end", "me", "call", false}, {"CALL_END", "me", "call", false},
      {"call_end", "Me", "call", false}, {"call_end", "me", "Git", false},  {"meeting", "system", "brenlow", true},
  };
  for (const auto& c : cases) {
    // The id 'r' is reused and the SELECT below has no filter, so the table must hold just the
    // current case.
    ASSERT_TRUE(db_.exec("DELETE FROM events"));
    // Plain SQL goes around insert_events, which takes enum values and so could not be handed
    // these misspelled names. The ts is no time either, yet rows marked ok must still be read.
    ASSERT_TRUE(
        db_.execute("INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref) "
                    "VALUES ('r', 't', ?1, ?2, 'x', ?3, 'ref')",
                    c.kind, c.actor, c.source));
    auto stmt = db_.prepare("SELECT " + std::string(kEventColumns) + " FROM events");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    auto e = event_from_row(*stmt);
    EXPECT_EQ(e.has_value(), c.ok) << c.kind << " " << c.actor << " " << c.source;
    if (e) {
      EXPECT_EQ(event_kind_name(e->kind), c.kind);
    }
  }
}

// Stored entities are read under the timeline lock: a wrongly typed field is
// an error for that row, never an exception, and an offset never wraps.
TEST(EntitiesJson, WronglyTypedFieldsAreAnErrorForTheRow) {
  // Each text has a known kind and one wrong field, so nothing else can cause the error. A plain
  // number conversion would turn -1 into a huge offset and both 1.5 and true into 1.
  const char* bad[] = {
      R"([{"kind":"file","text":5}])",  R"([{"kind":"file","ref":["x"]}])", R"([{"kind":"file","start":-1}])",
      R"([{"kind":"file","end":"7"}])", R"([{"kind":"file","start":1.5}])", R"([{"kind":"file","end":true}])",
  };
  for (const char* text : bad) {
    Result<std::vector<Entity>> parsed;
    EXPECT_NO_THROW(parsed = parse_entities_json(text)) << text;
    EXPECT_FALSE(parsed) << text;
  }
  // There is no "ref" here and parsing still succeeds: a missing field is accepted, a wrongly
  // typed one is not.
  auto good = parse_entities_json(R"([{"kind":"file","text":"a","start":0,"end":3}])");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at(0).end, 3u);
}

}  // namespace
}  // namespace korvel
