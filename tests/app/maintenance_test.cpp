// The small commands over local data and the desktop, reached through the
// application's command table (the test's own): list_sources (sources/source_list.h), forget_today
// (app/delete_everything.h), open_call_recording and set_keep
// (calls/call_keeping.h) and open_settings (shell/shell_commands.h).
#include <chrono>
#include <thread>

#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "calls/call_rows.h"
#include "local/store_fixture.h"
#include "local/timeline.h"

namespace korvel {
namespace {

using testing::read_file;
using testing::write_file;

// The lower-case hyphenated spelling, which is also how recordings are named on disk; later tests
// pass the same UUID in capitals, in braces or without hyphens and expect to reach this call's
// files.
constexpr const char* kCall = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

// Runs commands against the fixture's store with a private directory at the front of PATH, so a
// command that starts a desktop tool gets a recording script. Tests then compare three things: the
// flattened answer, the rows left in the store and the files left on disk.
class MaintenanceTest : public testing::StoreTest {
 protected:
  // Commands answered as one short string: the JSON, or "error: <text>".
  std::string answer(const std::string& name, Json args = Json::object()) {
    // get() blocks until the command has answered, so a test can look at the store straight
    // afterwards.
    auto result = commands().call(name, std::move(args)).get();
    // A command with nothing to return shows up as "null", and an empty list as "[]".
    return result ? dump_json(*result) : "error: " + result.error().message;
  }

  void SetUp() override {
    StoreTest::SetUp();
    // Stand-ins for the desktop tools: each records its arguments.
    write_file(bin_ / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (bin_ / "opened").string() + "\"\n");
    // The shell expands FAKE_STATUS when the script runs, so a test can make the tool fail just by
    // setting the variable. The arguments are appended before the exit, and with the variable
    // unset the status is 0.
    write_file(bin_ / "gnome-control-center",
               "#!/bin/sh\necho \"$@\" >> \"" + (bin_ / "settings").string() + "\"\nexit ${FAKE_STATUS:-0}\n");
    // Without the execute bit a PATH search would pass over these scripts and could go on to the
    // machine's real tools.
    for (const char* tool : {"xdg-open", "gnome-control-center"}) {
      std::filesystem::permissions(bin_ / tool, std::filesystem::perms::owner_all);
    }
  }

  // Waits (bounded, generous for a loaded machine) for the detached opener
  // to have written its whole record: the file appears before its line does.
  std::string opened() {
    std::string text;
    // 3000 rounds of 10 ms give about 30 seconds. On running out, whatever was read so far is
    // returned, so the caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(bin_ / "opened")) text = read_file(bin_ / "opened");
      if (!text.empty() && text.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  // The values are pasted into the SQL as they stand, so none may contain a single quote. Kind,
  // actor and text are the same for each row; the callers vary only what their checks depend on.
  void add_event(const std::string& id, const std::string& ts, const std::string& source_kind, const std::string& ref) {
    exec("INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref) VALUES ('" + id + "', '" + ts +
         "', 'edit', 'me', 'x', '" + source_kind + "', '" + ref + "')");
  }

  // Must stay declared above path_: members are initialised in declaration order, and path_ reads
  // this directory's path.
  testing::TempDir bin_;
  testing::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
};

TEST_F(MaintenanceTest, ListSourcesGivesFileSourcesLatestFirst) {
  EXPECT_EQ(answer("list_sources"), "[]");
  // Rows from calls and agents are not file sources, so the list must stay empty with both
  // present.
  add_event("call:1", "2024-06-01T00:00:00Z", "call", kCall);
  add_event("agent:1", "2024-06-01T00:00:00Z", "agent", "/x");
  EXPECT_EQ(answer("list_sources"), "[]");
  // Two events share the source /notes, so it is listed once with the later time, 2024-03-01. That
  // puts it ahead of /repo at 2024-02-01, although its first event is older than the one from git.
  add_event("a1", "2024-01-01T00:00:00Z", "local", "/notes");
  add_event("a2", "2024-03-01T00:00:00Z", "local", "/notes");
  add_event("g1", "2024-02-01T00:00:00Z", "git", "/repo");
  EXPECT_EQ(answer("list_sources"),
            R"([["local","/notes","2024-03-01T00:00:00Z"],["git","/repo","2024-02-01T00:00:00Z"]])");
}

TEST_F(MaintenanceTest, ForgetTodayDeletesTodaysEventsAndRefusesThemAfterwards) {
  // Set before any day border is worked out, because "today" means the local day. Midnight in New
  // York falls at 04:00 or 05:00 UTC, so a day cut at UTC midnight would have different borders.
  testing::ScopedTimeZone tz("America/New_York");
  const std::time_t now = std::time(nullptr);
  const std::time_t today = testing::local_day_start(now);
  const std::time_t tomorrow = testing::local_day_start(now, 1);
  // The four rows pin the span down to the second: local midnight itself belongs to today, while
  // the second before it and the next midnight do not.
  add_event("yesterday-last-second", testing::iso_utc(today - 1), "local", "/a");
  add_event("today-midnight", testing::iso_utc(today), "local", "/a");
  add_event("today-now", testing::iso_utc(now), "local", "/a");
  add_event("tomorrow-midnight", testing::iso_utc(tomorrow), "local", "/a");
  exec("INSERT INTO promises (id, text, at_ms, status) VALUES ('p', 'today task', 0, 'open')");
  // The test holds its own share of the emitter, so the recorded events can still be read after it
  // is uninstalled.
  auto pages = std::make_shared<RecordingEmitter>();
  set_event_emitter(pages);

  EXPECT_EQ(answer("forget_today"), "null");
  // Uninstalled before the checks, so a failing ASSERT, which leaves the test at once, cannot
  // leave the emitter in place for later tests.
  set_event_emitter(nullptr);
  // every window that lists today's events hears of it
  ASSERT_EQ(pages->sent().size(), 1u);
  EXPECT_EQ(pages->sent()[0].name, "timeline-forgotten");
  EXPECT_EQ(column("SELECT id FROM events ORDER BY id"),
            (std::vector<std::string>{"tomorrow-midnight", "yesterday-last-second"}));
  EXPECT_EQ(column("SELECT count(*) FROM promises"), std::vector<std::string>{"1"});  // only events go
  // The stored value is the local midnight in Unix seconds, not the moment the command ran.
  EXPECT_EQ(column("SELECT since FROM forgotten"), std::vector<std::string>{std::to_string(today)});

  // One event is dated a minute into the forgotten day and the other two seconds from now. Neither
  // id was in the store before, so a refusal can only come from the time; just one of the two is
  // written, as forgetting does not close the rest of the day.
  Event early;
  early.id = "early-today";
  early.ts = testing::iso_utc(today + 60);
  Event later = early;
  later.id = "after-forgetting";
  later.ts = testing::iso_utc(std::time(nullptr) + 2);
  auto db = store_->timeline.lock();
  auto written = insert_events(**db, {early, later});
  // Given back before forget_today runs again, so the test is not holding the timeline while the
  // command needs it.
  db->unlock();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);

  // Forgetting twice on one day is no error, and adds a second row instead of replacing the first.
  EXPECT_EQ(answer("forget_today"), "null");
  EXPECT_EQ(column("SELECT count(*) FROM forgotten"), std::vector<std::string>{"2"});
}

TEST_F(MaintenanceTest, OpenCallRecordingAnswers) {
  // One call is kept and one is not; the id ending in 2 used below has no row at all. Together
  // with the malformed id they reach each refusal in turn: form of the id, row, keep flag, then
  // file.
  exec(std::string("INSERT INTO sessions (id, started_at, keep) VALUES ('") + kCall +
       "', '2024-01-01T00:00:00Z', 1), ('00000000-0000-0000-0000-000000000001', '2024-01-01T00:00:00Z', 0)");
  EXPECT_EQ(answer("open_call_recording", {{"id", "not-a-uuid"}}), "error: Invalid call");
  EXPECT_EQ(answer("open_call_recording", {{"id", "00000000-0000-0000-0000-000000000002"}}), "error: Call not found");
  EXPECT_EQ(answer("open_call_recording", {{"id", "00000000-0000-0000-0000-000000000001"}}),
            "error: This call was not kept");
  // The flag is set but no file exists yet; once one is written below, the same request succeeds.
  EXPECT_EQ(answer("open_call_recording", {{"id", kCall}}), "error: Recording is not available");

  write_file(*recording_path(kCall), "mp4");
  EXPECT_EQ(answer("open_call_recording", {{"id", kCall}}), "null");
  // The command answers without waiting for the opener, so the record is polled for. It must be
  // exactly one line holding the path alone.
  EXPECT_EQ(opened(), recording_path(kCall)->string() + "\n");
}

// Kept through its capitals, the call is stored under the lower-case form;
// its recording opens through the same capitals.
TEST_F(MaintenanceTest, AKeptCallOpensThroughAnyFormOfItsId) {
  const std::string upper = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
  // No sessions row exists beforehand, so set_keep has to create it.
  EXPECT_EQ(answer("set_keep", {{"keep", true}, {"sessionId", upper}}), "null");
  // Comparing with a one-element list also shows that there is only one row.
  EXPECT_EQ(column("SELECT id || ':' || keep FROM sessions"), std::vector<std::string>{std::string(kCall) + ":1"});
  write_file(*recording_path(kCall), "mp4");
  EXPECT_EQ(answer("open_call_recording", {{"id", upper}}), "null");
  EXPECT_EQ(opened(), recording_path(kCall)->string() + "\n");
}

TEST_F(MaintenanceTest, InvalidCallIsAnsweredWithoutOpeningTheStore) {
  testing::TempDir broken;
  // A directory sits where the database file is expected, so any attempt to open the store fails.
  std::filesystem::create_directory(broken / "korvel.sqlite");
  use_store_access(StoreAccess(StoreMode::kReadWrite, stand_in_.model(), [dir = broken.path()] { return dir; }));
  // The store cannot be opened here, so getting "Invalid call" shows that the id is checked first.
  // The list_sources call after it proves that the store really is broken.
  EXPECT_EQ(answer("open_call_recording", {{"id", "{6F9619FF"}}), "error: Invalid call");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(answer("list_sources").rfind("error: local store: ", 0), 0u);
}

TEST_F(MaintenanceTest, KeepingWithoutIdMarksTheCurrentCall) {
  EXPECT_EQ(answer("set_keep", {{"keep", true}}), "null");
  EXPECT_EQ(column("SELECT id || ':' || keep FROM sessions"), std::vector<std::string>{"current:1"});
  // A marker value: if keeping the call again replaced the row or refreshed its start time, the
  // marker would be gone.
  exec("UPDATE sessions SET started_at = 'original'");
  // An explicit null is treated like a missing sessionId and leads to the same "current" row.
  EXPECT_EQ(answer("set_keep", {{"keep", true}, {"sessionId", nullptr}}), "null");
  EXPECT_EQ(column("SELECT started_at FROM sessions"), std::vector<std::string>{"original"});
}

// A UUID given in capitals and braces still removes the recording, which is
// named by the lower-case hyphenated form.
TEST_F(MaintenanceTest, DroppingACallDeletesItsRowsAndFilesWhateverTheUuidForm) {
  struct Case {
    std::string passed;
  } cases[] = {{kCall}, {"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"}, {"6F9619FF8B86D011B42D00CF4FC964FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passed);
    // These tables still hold rows after a drop: the session with keep 0, the unrelated event and
    // the consent. The others are left empty by the round before.
    exec("DELETE FROM sessions; DELETE FROM events; DELETE FROM consent;");
    const std::string& id = c.passed;
    // The row is stored under the spelling passed in, so the drop must find rows by that form as
    // well as files by the lower-case one.
    exec("INSERT INTO sessions (id, started_at) VALUES ('" + id + "', '2024-01-01T00:00:00Z')");
    // Event 's' is tied to the call only by session_id and 'c' only by source_ref, so both links
    // must be followed. 'keep-me' has neither and must survive.
    exec(
        "INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref, session_id) VALUES"
        " ('s', 't', 'claim', 'them', 'x', 'call', 'other', '" +
        id +
        "'),"
        " ('c', 't', 'call_start', 'system', 'x', 'call', '" +
        id +
        "', NULL),"
        " ('keep-me', 't', 'note', 'me', 'x', 'agent', 'a', NULL);"
        "INSERT INTO promises (id, session_id, text, at_ms, status) VALUES ('p', '" +
        id +
        "', 't', 1, 'open');"
        "INSERT INTO cards VALUES ('k', '" +
        id +
        "', '{}', 't');"
        "INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) VALUES ('" +
        id +
        "', '1', 'me', 'hi', 0, 1);"
        "INSERT INTO call_summaries VALUES ('" +
        id +
        "', '{}');"
        "INSERT OR REPLACE INTO consent (session_id, told_at) VALUES ('" +
        id + "', 't');");
    write_file(*recording_path(kCall), "mp4");
    write_file(*recording_path(id), "mp4");
    // The call's id followed by a dot marks a file of this call. The next file merely begins with
    // the same id, so deleting by bare prefix would wrongly take it too.
    write_file(dir_ / "Recordings" / (std::string(kCall) + ".1.m4a"), "a");
    write_file(dir_ / "Recordings" / (std::string(kCall) + "-other.m4a"), "b");

    EXPECT_EQ(answer("set_keep", {{"keep", false}, {"sessionId", id}}), "null");
    EXPECT_EQ(column("SELECT id FROM events"), std::vector<std::string>{"keep-me"});
    for (const char* table : {"promises", "cards", "transcript_segments", "call_summaries"}) {
      EXPECT_EQ(column(std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"}) << table;
    }
    // The sessions row outlives the drop with its flag at 0, which is why opening the call later
    // answers "not kept" and not "not found".
    EXPECT_EQ(column("SELECT keep FROM sessions"), std::vector<std::string>{"0"});
    // The consent record is deliberately outside what a drop deletes.
    EXPECT_EQ(column("SELECT count(*) FROM consent WHERE session_id = '" + id + "'"), std::vector<std::string>{"1"});
    EXPECT_FALSE(std::filesystem::exists(*recording_path(kCall)));
    EXPECT_FALSE(std::filesystem::exists(*recording_path(id)));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Recordings" / (std::string(kCall) + ".1.m4a")));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "Recordings" / (std::string(kCall) + "-other.m4a")));
    EXPECT_EQ(answer("open_call_recording", {{"id", id}}), "error: This call was not kept");
  }
}

// A call stored in the lower-case form and dropped through its capitals: the
// call itself is dropped, no second sessions row appears, and nothing of the
// call stays kept without its recording.
TEST_F(MaintenanceTest, DroppingACallThroughAnotherUuidFormDropsThatCall) {
  exec("INSERT INTO sessions (id, started_at, keep) VALUES ('" + std::string(kCall) +
       "', 't', 1);"
       "INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref, session_id) VALUES"
       " ('s', 't', 'claim', 'them', 'x', 'call', 'other', '" +
       kCall + "')");
  write_file(*recording_path(kCall), "mp4");
  EXPECT_EQ(answer("set_keep", {{"keep", false}, {"sessionId", "6F9619FF-8B86-D011-B42D-00CF4FC964FF"}}), "null");
  EXPECT_EQ(column("SELECT id || ':' || keep FROM sessions"), std::vector<std::string>{std::string(kCall) + ":0"});
  // The event carries the lower-case id, so the capitals passed in must have been matched to the
  // stored form before the deletes.
  EXPECT_EQ(column("SELECT count(*) FROM events"), std::vector<std::string>{"0"});
  EXPECT_FALSE(std::filesystem::exists(*recording_path(kCall)));
}

// A database failure part-way through dropping a call leaves all of its rows
// and files; the keep flag, set before, stays 0; the next attempt drops it.
TEST_F(MaintenanceTest, AFailurePartWayThroughDroppingLeavesTheCallWhole) {
  const std::string id = kCall;
  // Joins six counts into one string, one digit each: "111111" means every link still has its row,
  // "000000" that all are gone. The events table is counted twice, once for each way an event can
  // belong to the call.
  auto rows = [&] {
    std::string out;
    for (const char* where :
         {"events WHERE session_id", "events WHERE source_ref", "promises WHERE session_id", "cards WHERE session_id",
          "transcript_segments WHERE session_id", "call_summaries WHERE session_id"}) {
      out += column(std::string("SELECT count(*) FROM ") + where + " = '" + id + "'")[0];
    }
    return out;
  };
  // The deletes run in this order; a failure at the second table or the last
  // comes after others went through.
  for (const char* table : {"promises", "call_summaries"}) {
    SCOPED_TRACE(table);
    // A failed drop leaves its rows behind, so the second round must clear them before inserting
    // the same ids again.
    exec(
        "DELETE FROM sessions; DELETE FROM events; DELETE FROM promises; DELETE FROM cards;"
        "DELETE FROM transcript_segments; DELETE FROM call_summaries;");
    exec("INSERT INTO sessions (id, started_at, keep) VALUES ('" + id +
         "', 't', 1);"
         "INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref, session_id) VALUES"
         " ('s', 't', 'claim', 'them', 'x', 'call', 'other', '" +
         id +
         "'),"
         " ('c', 't', 'call_start', 'system', 'x', 'call', '" +
         id +
         "', NULL);"
         "INSERT INTO promises (id, session_id, text, at_ms, status) VALUES ('p', '" +
         id +
         "', 't', 1, 'open');"
         "INSERT INTO cards VALUES ('k', '" +
         id +
         "', '{}', 't');"
         "INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) VALUES ('" +
         id +
         "', '1', 'me', 'hi', 0, 1);"
         "INSERT INTO call_summaries VALUES ('" +
         id + "', '{}');");
    write_file(*recording_path(kCall), "mp4");
    write_file(dir_ / "Recordings" / (id + ".1.m4a"), "a");
    // The trigger fires for each row about to be deleted, so the table must hold one for the
    // failure to happen. ABORT makes that delete fail with the given text, which is the text the
    // command answers with.
    exec(std::string("CREATE TRIGGER fail BEFORE DELETE ON ") + table +
         " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    EXPECT_EQ(answer("set_keep", {{"keep", false}, {"sessionId", id}}), "error: disk I/O error");
    // Must go before the next round's clean-up and before the final attempt, since both delete
    // from this table.
    exec("DROP TRIGGER fail");
    // With the trigger on promises, the events had already been deleted when the failure came, so
    // a full count shows that they were brought back.
    EXPECT_EQ(rows(), "111111");
    EXPECT_TRUE(std::filesystem::exists(*recording_path(kCall)));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "Recordings" / (id + ".1.m4a")));
    EXPECT_EQ(column("SELECT keep FROM sessions"), std::vector<std::string>{"0"});
  }
  // The rows and files of the last round are still in place and the trigger is gone, so the same
  // request now goes through.
  EXPECT_EQ(answer("set_keep", {{"keep", false}, {"sessionId", id}}), "null");
  EXPECT_EQ(rows(), "000000");
  EXPECT_FALSE(std::filesystem::exists(*recording_path(kCall)));
}

TEST_F(MaintenanceTest, DroppingTheCurrentCallTouchesNoFile) {
  exec(
      "INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref, session_id) VALUES"
      " ('s', 't', 'claim', 'them', 'x', 'call', 'current', 'current')");
  // A file that carries the current call's name must still be left alone, even though the call's
  // event is deleted.
  write_file((dir_ / "Recordings" / "current.mp4"), "mp4");
  EXPECT_EQ(answer("set_keep", {{"keep", false}}), "null");
  EXPECT_EQ(column("SELECT count(*) FROM events"), std::vector<std::string>{"0"});
  EXPECT_TRUE(std::filesystem::exists((dir_ / "Recordings" / "current.mp4")));
}

TEST_F(MaintenanceTest, OpenSettingsMapsKnownPanesAndRefusesOthers) {
  // The last field is the argument line the fake tool records, empty when it must not run. Pane
  // names match whole and by case, so a known name with extra text after it is refused without
  // starting anything.
  struct Case {
    const char* pane;
    const char* answer;
    const char* ran;
  } cases[] = {
      {"Privacy_AllFiles", "null", "applications\n"},
      {"Privacy_Microphone", "null", "microphone\n"},
      {"Privacy_ScreenCapture", "null", "applications\n"},
      {"Privacy_Camera", "error: Unknown settings pane \"Privacy_Camera\".", ""},
      {"Privacy_AllFiles; rm -rf ~", "error: Unknown settings pane \"Privacy_AllFiles; rm -rf ~\".", ""},
      {"privacy_allfiles", "error: Unknown settings pane \"privacy_allfiles\".", ""},
  };
  for (const auto& c : cases) {
    // The script appends, so without this a refused pane would still show the line from the pane
    // before it. Removing a file that does not exist is not an error.
    std::filesystem::remove(bin_ / "settings");
    EXPECT_EQ(answer("open_settings", {{"pane", c.pane}}), c.answer) << c.pane;
    EXPECT_EQ(read_file(bin_ / "settings"), c.ran) << c.pane;
  }
  // The script still records its argument but exits with 3. The command reports this, so unlike
  // the recording opener this tool is waited for.
  testing::ScopedEnv status("FAKE_STATUS", "3");
  EXPECT_EQ(answer("open_settings", {{"pane", "Privacy_Microphone"}}),
            "error: Linux refused to open gnome-control-center microphone");
}

}  // namespace
}  // namespace korvel
