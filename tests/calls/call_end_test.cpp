// The end of a call against a loopback service, and the call language
// through the command table.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/desktop_part/commands.h"
#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/events.h"
#include "calls/call_end.h"
#include "calls/device_lines.h"
#include "calls/session_messages.h"
#include "capture/capture_state.h"
#include "fake_ws_server.h"
#include "link_run.h"
#include "local/store_fixture.h"
#include "support/full_disk.h"

namespace korvel {
namespace {

using testing::FakeWsServer;
using testing::LinkRun;
using Strings = std::vector<std::string>;

class CallEndTest : public testing::StoreTest {
 protected:
  void session(const std::string& id, int keep) {
    exec("INSERT INTO sessions (id, started_at, keep) VALUES ('" + id + "', '2026-01-01T10:00:00Z', " +
         std::to_string(keep) + ")");
  }
  std::string ended_at(const std::string& id) {
    auto rows = column("SELECT ifnull(ended_at, 'NULL') FROM sessions WHERE id = '" + id + "'");
    return rows.empty() ? "no row" : rows[0];
  }
  CallEndContext context_of(LinkRun& link) {
    return {link.inputs.session_id, link.session, link.stop, link.connected, store_access_, nullptr};
  }
};

TEST_F(CallEndTest, GoodbyeThenTheEnd) {
  FakeWsServer server;
  LinkRun link(server.address(), "c1", false);
  session("c1", 0);
  const std::string hello = hello_message("c1", "", false);
  (void)link.session.try_send(hello);
  CallEndContext context = context_of(link);
  link.start();
  ASSERT_EQ(server.wait_frames(1).size(), 1u);

  call_finishing().store(true);
  end_call(std::move(context), std::chrono::milliseconds(1500));
  EXPECT_FALSE(call_finishing().load());
  EXPECT_NE(ended_at("c1"), "NULL") << "written whether or not the call is kept";
  link.session.reset();  // the call start's sender: the context's one went with the end
  EXPECT_TRUE(link.ended()) << "the link ends after the bye";
  EXPECT_EQ(server.wait_frames(2), (Strings{hello, bye_message()}));
}

TEST_F(CallEndTest, LinkDownTheByeIsNeverSentButTheEndIsWritten) {
  LinkRun link("ws://127.0.0.1:1/session", "c2");
  session("c2", 1);
  CallEndContext context = context_of(link);
  link.start();
  ASSERT_TRUE(link.wait_lines([](const Strings& l) { return testing::has_line(l, "is not answering"); }));
  end_call(std::move(context), std::chrono::milliseconds(0));
  EXPECT_TRUE(link.ended()) << "stop during the redial wait";
  EXPECT_NE(ended_at("c2"), "NULL");
  EXPECT_FALSE(link.connected->load());
}

// The disk is full when the call ends: its end is not written, the launch
// log and the pages say so, and once there is room the connection writes
// again and the next start ends the call from its transcript.
class CallEndOnAFullDisk : public CallEndTest {
 protected:
  testing::FullDisk disk_;  // made before the fixture opens the store: its connections go through it
};

TEST_F(CallEndOnAFullDisk, ThePagesAreToldAndTheNextStartEndsTheCall) {
  auto pages = std::make_shared<RecordingEmitter>();
  set_event_emitter(pages);
  session("c4", 1);
  exec(
      "INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms) "
      "VALUES ('c4', 's1', 'me', 'hello', 0, 65000)");
  LinkRun link("ws://127.0.0.1:1/session", "c4");
  CallEndContext context = context_of(link);
  link.start();

  disk_.fill("korvel.sqlite");
  end_call(std::move(context), std::chrono::milliseconds(0));
  disk_.free_space();
  set_event_emitter(nullptr);
  ASSERT_GT(disk_.refused_writes(), 0);
  EXPECT_EQ(ended_at("c4"), "NULL");
  EXPECT_NE(testing::read_file(data_dir() / "launch.log").find("call end was not saved: database or disk is full"),
            std::string::npos);
  Strings panel;
  for (const auto& sent : pages->sent()) {
    if (sent.name == "panel") panel.push_back(sent.payload.get<std::string>());
  }
  EXPECT_EQ(panel, Strings{R"({"t":"error","code":"call_end","message":"This call's end was not saved (database or )"
                           R"(disk is full). Korvel takes it from the transcript at its next start."})"});

  session("c5", 1);  // the connection writes again
  EXPECT_EQ(ended_at("c5"), "NULL");
  release_store();
  auto reopened = open_store(data_dir(), stand_in_.model());
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto db = (*reopened)->timeline.lock();
  EXPECT_EQ(testing::column_of(**db, "SELECT ended_at FROM sessions WHERE id = 'c4'"), Strings{"2026-01-01T10:01:05Z"});
}

TEST_F(CallEndTest, QueueByeBeforeTheStopAndReleaseDropsTheSender) {
  auto [sender, receiver] = make_session_outbox();
  auto stop = new_flag();
  queue_bye(sender, *stop);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(receiver.try_recv(), bye_message());
  release_call_end({"c3", std::move(sender), stop, new_flag(), store_access_, nullptr});
  EXPECT_TRUE(receiver.closed()) << "the last sender went with the context";
}

// Lines made on this computer are stored once the call has ended and every
// program's reader is done; a line the service sent back (stored already,
// maybe with a name) stays as it is, and a call that is not kept gets none.
TEST_F(CallEndTest, LinesMadeHereAreStoredWhenTheCallAndItsProgramsAreDone) {
  session("k1", 1);
  session("n1", 0);
  exec(
      "INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms, name) VALUES "
      "('k1', 'k1:them:device:0', 'them', 'as the service sent it', 0, 900, 'Bo')");
  const std::string all =
      "SELECT session_id || '|' || id || '|' || speaker || '|' || text || '|' || start_ms || '|' || end_ms || '|' || "
      "ifnull(name, '') FROM transcript_segments ORDER BY session_id, id";
  DeviceLines kept("k1", store_access_), not_kept("n1", store_access_);
  kept.reader_started();
  kept.add({"k1:them:device:0", Speaker::kThem, "hello there", 0, 1000});
  kept.add({"k1:me:device:0", Speaker::kMe, "hi", 200, 700});
  kept.call_ended();
  EXPECT_EQ(column(all).size(), 1u) << "stored while a program's reader still runs";
  kept.add({"k1:me:device:1", Speaker::kMe, "said after the goodbye", 800, 2000});
  kept.reader_ended();
  not_kept.add({"n1:me:device:0", Speaker::kMe, "not kept", 0, 500});
  not_kept.call_ended();
  EXPECT_EQ(column(all),
            (Strings{"k1|k1:me:device:0|me|hi|200|700|", "k1|k1:me:device:1|me|said after the goodbye|800|2000|",
                     "k1|k1:them:device:0|them|as the service sent it|0|900|Bo"}));
}

// The call end waits for the programs' readers before it stores (a program a
// busy machine slowed down prints the call's last words after the goodbye),
// but only until its deadline: then it stores what arrived, and a reader
// still running stores its later lines when it ends.
TEST_F(CallEndTest, TheEndWaitsForTheReadersUntilItsDeadline) {
  session("w1", 1);
  const std::string texts = "SELECT group_concat(text, '|') FROM (SELECT text FROM transcript_segments ORDER BY id)";
  {
    DeviceLines lines("w1", store_access_);
    lines.reader_started();
    lines.add({"w1:me:device:0", Speaker::kMe, "first", 0, 1000});
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lines.add({"w1:me:device:1", Speaker::kMe, "last", 1000, 2000});
      lines.reader_ended();
    });
    lines.finish(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    EXPECT_EQ(column(texts), Strings{"first|last"}) << "stored before the reader ended";
    reader.join();
  }
  exec("DELETE FROM transcript_segments");
  DeviceLines lines("w1", store_access_);
  lines.reader_started();
  lines.add({"w1:me:device:0", Speaker::kMe, "first", 0, 1000});
  lines.finish(std::chrono::steady_clock::now());
  EXPECT_EQ(column(texts), Strings{"first"}) << "what arrived by the deadline";
  lines.add({"w1:me:device:1", Speaker::kMe, "late", 1000, 2000});
  lines.reader_ended();
  EXPECT_EQ(column(texts), Strings{"first|late"});
}

TEST_F(CallEndTest, CallLanguageThroughTheCommandTable) {
  auto call = [this](const std::string& name, Json args) {
    auto answer = commands().call(name, std::move(args)).get();
    return answer ? dump_json(*answer) : "error: " + answer.error().message;
  };
  const auto file = data_dir() / "call-language";
  EXPECT_EQ(call("call_language", Json::object()), R"("english")") << "missing file";
  EXPECT_EQ(call("set_call_language", Json{{"language", "English"}}), "error: A call language is english or other");
  EXPECT_EQ(call("set_call_language", Json{{"language", " other"}}), "error: A call language is english or other");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(call("set_call_language", Json{{"language", "other"}}), R"("other")");
  EXPECT_EQ(testing::read_file(file), "other");
  EXPECT_EQ(call("call_language", Json::object()), R"("other")");
  testing::write_file(file, "other\n");
  EXPECT_EQ(call("call_language", Json::object()), R"("english")");
  EXPECT_EQ(call("set_call_language", Json{{"language", "english"}}), R"("english")");
  EXPECT_EQ(testing::read_file(file), "english");
  EXPECT_EQ(call("set_call_language", Json{{"language", 3}}).substr(0, 33), "error: invalid args `language` fo");
}

}  // namespace
}  // namespace korvel
