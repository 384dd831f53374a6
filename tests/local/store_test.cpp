// The store: opening read-write and read-only, reached through a StoreAccess, the timeline
// schema and migrations, crash recovery, lazy creation and poisoning.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "calls/call_keeping.h"
#include "local/index_db.h"
#include "local/store.h"
#include "local/timeline.h"
#include "local/timeline_db.h"
#include "sources/source_list.h"
#include "store_fixture.h"

namespace korvel {
namespace {

using testing::column_of;
using testing::StoreTest;
using testing::TempDir;

// Checks the store on real SQLite files in temporary directories, reading schema and rows back
// with plain SQL. The StoreTest cases start from a store already open for writing. The TimelineDb
// cases open the timeline file directly, so that they can first leave an old, unfinished or
// interrupted state in it and then open it again. The remaining cases go through StoreAccess,
// which finds its directory by KORVEL_DATA, so that variable is set before the first get(). Inner
// blocks close one connection before the next step looks at the file.
std::vector<std::string> columns(Db& db, const std::string& table) {
  auto names = db.table_columns(table);
  return names ? *names : std::vector<std::string>{"error"};
}

TEST_F(StoreTest, FreshOpenCreatesBothFilesWithFullSchema) {
  EXPECT_TRUE(std::filesystem::exists(dir_ / "korvel.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "index.sqlite"));
  auto db = store_->timeline.lock();
  ASSERT_TRUE(db);
  // Order counts in these comparisons. The sessions list is also the one expected of an upgraded
  // old file below, so a new column has to land in the same place on both paths.
  EXPECT_EQ(columns(**db, "sessions"),
            (std::vector<std::string>{"id", "started_at", "ended_at", "title", "keep", "project", "cleaned"}));
  EXPECT_EQ(columns(**db, "transcript_segments"),
            (std::vector<std::string>{"session_id", "id", "speaker", "text", "start_ms", "end_ms", "name"}));
  EXPECT_EQ(columns(**db, "events"), (std::vector<std::string>{"id", "ts", "kind", "project", "actor", "text",
                                                               "entities", "source_kind", "source_ref", "session_id"}));
  for (const char* table : {"entities", "examples", "call_summaries", "cards", "promises", "drafts", "consent"}) {
    EXPECT_EQ((*db)->has_table(table).value_or(false), true) << table;
  }
  // The fallback is the reverse of the one above: in both checks a failed lookup yields the value
  // that fails the test.
  EXPECT_EQ((*db)->has_table("forgotten").value_or(true), false);
  // The name filter leaves out the indexes SQLite makes by itself for primary keys and unique
  // columns.
  EXPECT_EQ(
      column_of(**db, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY 1"),
      (std::vector<std::string>{"events_project_ts", "events_ts", "transcript_by_session"}));
  // WAL mode is recorded in the file, but synchronous and foreign_keys belong to a connection, so
  // they are asked of the store's own one.
  EXPECT_EQ(column_of(**db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column_of(**db, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
  EXPECT_EQ(column_of(**db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(TimelineDb, OldLayoutGainsProjectThenCleanedAndName) {
  TempDir dir;
  {
    // Db::open is used here because open_timeline_db would bring the tables up to date at once.
    auto db = Db::open((dir / "korvel.sqlite").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT, "
                 "title TEXT, keep INTEGER NOT NULL DEFAULT 1);"
                 "CREATE TABLE transcript_segments (session_id TEXT NOT NULL, id TEXT NOT NULL, "
                 "speaker TEXT NOT NULL, text TEXT NOT NULL, start_ms INTEGER NOT NULL, "
                 "end_ms INTEGER NOT NULL, PRIMARY KEY (session_id, id));"
                 "INSERT INTO sessions VALUES ('old', '2024-03-01T09:00:00Z', '2024-03-01T09:30:00Z', 't', 1);"));
  }
  auto db = open_timeline_db(dir / "korvel.sqlite");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(columns(*db, "sessions"),
            (std::vector<std::string>{"id", "started_at", "ended_at", "title", "keep", "project", "cleaned"}));
  EXPECT_EQ(columns(*db, "transcript_segments").back(), "name");
  // The row from before the upgrade reads 0; a column added without a default would show as
  // "NULL".
  EXPECT_EQ(testing::column_of(*db, "SELECT cleaned FROM sessions"), std::vector<std::string>{"0"});
}

// Opening the timeline gives an end to calls that have none, worked out from the start time and
// the segments.
TEST(TimelineDb, OpenCallsAreClosedFromTheirLongestSegment) {
  TempDir dir;
  const auto file = dir / "korvel.sqlite";
  {
    auto db = open_timeline_db(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "INSERT INTO sessions (id, started_at) VALUES ('a', '2024-05-02T10:00:00Z'), ('b', '2024-05-02 10:00:00'),"
        " ('c', 'not a time');"
        "INSERT INTO sessions (id, started_at, ended_at) VALUES ('done', '2024-05-02T08:00:00Z', 'kept as is');"
        "INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) VALUES"
        " ('a', '1', 'me', 'x', 0, 30000), ('a', '2', 'them', 'y', 30000, 61500), ('c', '1', 'me', 'z', 0, 5000);"));
  }
  auto db = open_timeline_db(file);
  ASSERT_TRUE(db);
  // Rows come as a, b, c, done. The last segment of a ends at 61500 ms, so 61 whole seconds are
  // added to 10:00:00. With no segments, b ends when it started, rewritten in the T...Z form. The
  // start of c cannot be read as a time, so its text is taken over unchanged despite the 5000 ms
  // segment. An end already present is left alone.
  EXPECT_EQ(testing::column_of(*db, "SELECT ended_at FROM sessions ORDER BY id"),
            (std::vector<std::string>{"2024-05-02T10:01:01Z", "2024-05-02T10:00:00Z", "not a time", "kept as is"}));
  // A second open runs the migrations as checks only.
  auto again = open_timeline_db(file);
  // SQLite refuses to add a column that exists, so a migration that did not look first would fail
  // this open.
  ASSERT_TRUE(again);
  EXPECT_EQ(columns(*again, "sessions").size(), 7u);
}

// A writer killed in the middle of its writes leaves a file that opens clean.
TEST(TimelineDb, ReopensCleanAfterAWriterIsKilled) {
  TempDir dir;
  const auto file = dir / "korvel.sqlite";
  { ASSERT_TRUE(open_timeline_db(file)); }
  // The database opened above is closed by now: an SQLite connection must not be carried across a
  // fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = open_timeline_db(file);
    // _exit skips the exit handlers and destructors the child inherited from the test process.
    if (!db) ::_exit(2);
    for (int batch = 0;; ++batch) {
      std::vector<Event> events(200);
      for (int i = 0; i < 200; ++i) {
        // Batch and position together keep ids distinct, as in "note:3:17", so each batch adds 200
        // new rows.
        events[i].id = "note:" + std::to_string(batch) + ":" + std::to_string(i);
        events[i].ts = "2024-01-01T00:00:00Z";
        events[i].text = std::string(500, 'x');
      }
      if (!insert_events(*db, events)) ::_exit(3);
    }
  }
  // Wait until the child has committed a few batches, then kill it mid-write.
  for (int tries = 0; tries < 2000; ++tries) {
    auto reader = Db::open(file.string(), OpenMode::kReadOnly);
    if (reader && testing::column_of(*reader, "SELECT count(*) > 1000 FROM events") == std::vector<std::string>{"1"})
      break;
    ::usleep(5000);
  }
  ::kill(child, SIGKILL);
  // Once waitpid returns the child is gone and its file locks with it, so the reopening below does
  // not compete with it.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The raw wait status is printed: 512 means exit code 2, the open failed; 768 means exit code 3,
  // an insert failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;
  auto db = open_timeline_db(file);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(testing::column_of(*db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Zero only if each batch is there in full or not at all; 1350 rows, for example, would give
  // 150.
  auto count = testing::column_of(*db, "SELECT count(*) % 200 FROM events");
  EXPECT_EQ(count, std::vector<std::string>{"0"}) << "a batch was half written";
}

std::string bytes_of(const std::filesystem::path& p) { return testing::read_file(p); }

TEST(ReadOnlyStore, WritesNothingAndHasEmptyBankAndDictionary) {
  TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  const testing::StandInModel model;
  {
    auto rw = open_store(dir.path(), model.model());
    ASSERT_TRUE(rw) << rw.error().message;
    auto db = (*rw)->timeline.lock();
    // Inserted after the read-write open has already closed open calls, so this one is still open
    // when the store is let go.
    ASSERT_TRUE(
        (*db)->exec("INSERT INTO sessions (id, started_at) VALUES ('open-call', '2024-05-02T10:00:00Z');"
                    "UPDATE sessions SET ended_at = NULL;"));
    auto index = (*rw)->index.lock();
    auto blob = quantise_vector(Vector(kVectorLength, 0.25f));
    auto st = (*index)->db.execute("INSERT INTO files (id, path, root, hash) VALUES (1, '/r/a', '/r', 'h')");
    ASSERT_TRUE(st);
    auto ins = (*index)->db.prepare("INSERT INTO chunks (file, ord, vec) VALUES (1, 0, ?1)");
    ins->bind_blob(1, blob.data(), blob.size());
    ASSERT_TRUE(ins->run());
    // Six bytes, which the read-only store below reads as the two components 1 and 2 instead of a
    // full-length vector.
    ASSERT_TRUE((*index)->db.execute("INSERT INTO chunks (file, ord, vec) VALUES (1, 1, x'0000803f0102')"));
  }
  // Taken after the writing store is closed, when SQLite has moved the write-ahead log into the
  // main files; earlier, these bytes could lack the rows just written.
  const auto timeline_before = bytes_of(dir / "korvel.sqlite");
  const auto index_before = bytes_of(dir / "index.sqlite");

  auto read_only = std::make_unique<StoreAccess>(StoreMode::kReadOnly, model.model());
  auto s = read_only->get();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE((*s)->read_only);
  EXPECT_TRUE((*s)->bank.lock().value()->examples.empty());
  EXPECT_EQ((*s)->dictionary.lock().value()->size(), 0u);
  {
    auto index = (*s)->index.lock();
    ASSERT_EQ((*index)->vectors.size(), 2u);  // the wrong-size vector is not purged here
    EXPECT_EQ((*index)->vectors[1].vector, (Vector{1.0f, 2.0f}));
  }
  EXPECT_TRUE(list_sources(*read_only));
  auto open_call =
      testing::column_of(*(*s)->timeline.lock().value(), "SELECT count(*) FROM sessions WHERE ended_at IS NULL");
  EXPECT_EQ(open_call, std::vector<std::string>{"1"});  // no migration or call closing ran
  // The events table is empty, so on a writable connection this would succeed without deleting
  // anything; the failure comes from the connection being read-only.
  auto write = (*s)->timeline.lock().value()->exec("DELETE FROM events");
  EXPECT_FALSE(write);
  // Both the returned pointer and the access are dropped, so that the bytes are compared with the
  // store closed.
  s->reset();
  read_only.reset();
  EXPECT_EQ(bytes_of(dir / "korvel.sqlite"), timeline_before);
  EXPECT_EQ(bytes_of(dir / "index.sqlite"), index_before);
}

TEST(ReadOnlyStore, MissingTimelineIsReportedAndNothingIsCreated) {
  TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  auto st = StoreAccess(StoreMode::kReadOnly, testing::StandInModel().model()).get();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(st.error().message.rfind("Korvel's data in " + dir.path().string() + " could not be read: ", 0), 0u)
      << st.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir / "korvel.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir / "index.sqlite"));
}

TEST(ProcessStore, FailedOpenIsRetriedAndConcurrentCallersShareOneStore) {
  TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  const testing::StandInModel model;
  const StoreAccess store_access(StoreMode::kReadWrite, model.model());
  // SQLite cannot open a directory as a database, so the open fails until the folder is removed.
  std::filesystem::create_directory(dir / "korvel.sqlite");  // a folder in the way
  auto failed = store_access.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("local store: ", 0), 0u) << failed.error().message;

  std::filesystem::remove(dir / "korvel.sqlite");
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<std::shared_ptr<Store>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, &store_access, i] { seen[i] = store_access.get().value_or(nullptr); });
  }
  for (auto& t : threads) t.join();
  // A failed get() is stored as null, and eight nulls would pass the equality check below.
  ASSERT_NE(seen[0], nullptr);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// A page's first calls come a dozen at once: a run of equal failures is
// written once, and how often it came again when the run ends. The
// read-only modes write no log at all.
TEST(ProcessStore, ARunOfEqualFailuresIsLoggedOnceAndCountedWhenItEnds) {
  TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  const testing::StandInModel model;
  std::filesystem::create_directory(dir / "korvel.sqlite");  // a folder in the way
  // The read-only attempt comes first, because the read-write ones below create launch.log.
  EXPECT_FALSE(StoreAccess(StoreMode::kReadOnly, model.model()).get());
  EXPECT_FALSE(std::filesystem::exists(dir / "launch.log"));
  const StoreAccess store_access(StoreMode::kReadWrite, model.model());
  // The first failure is written and the next two are only counted. The successful get() after the
  // folder is removed ends the run and writes the second line, "2 more times".
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_access.get());
  std::filesystem::remove(dir / "korvel.sqlite");
  ASSERT_TRUE(store_access.get());
  std::vector<std::string> lines;
  std::istringstream log(testing::read_file(dir / "launch.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("local store: ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << testing::read_file(dir / "launch.log");
  EXPECT_NE(lines[1].find("local store: the failure above came 2 more times"), std::string::npos) << lines[1];
}

TEST_F(StoreTest, PoisonedTimelineLockIsAnErrorNotACrash) {
  // The exception is caught inside the thread, since one leaving a thread's function would end the
  // process. The lock is released during unwinding, which is what marks it poisoned, and join()
  // makes sure this has happened before the checks.
  std::thread([this] {
    try {
      auto db = store_->timeline.lock();
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
      // the holder failed while holding the lock: the mutex is now poisoned
    }
  }).join();
  EXPECT_EQ(list_sources(store_access_).error().message, kPoisonedLock);
  EXPECT_EQ(open_call_recording(store_access_, "6f9619ff-8b86-d011-b42d-00cf4fc964ff").error().message, kPoisonedLock);
  EXPECT_TRUE(store_->index.lock());  // other members are not affected
}

}  // namespace
}  // namespace korvel
