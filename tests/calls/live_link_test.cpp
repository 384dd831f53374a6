// The live link against a websocket server on loopback: what goes out and
// in which order, redials, what reaches the message handler, and how the
// stop flag ends a dial, a wait and a blocked write.
#include <gtest/gtest.h>

#include <thread>

#include "calls/live_link.h"
#include "calls/session_messages.h"
#include "fake_ws_server.h"
#include "link_run.h"

namespace korvel {
namespace {

using testing::FakeWsServer;
using testing::has_line;
using testing::LinkRun;

using Strings = std::vector<std::string>;

// Checks the address rule with a table, then drives a real link against loopback servers. Each
// link test creates its servers before the LinkRun, so the link is stopped and joined before the
// server it talks to goes away. Timeouts are set in the inputs before start(), because the link
// takes them over there. Progress is mostly awaited through recorded frames, log lines and the
// connected flag, with fixed sleeps only where nothing observable marks the moment.
TEST(SessionAddressTest, OnlyTheSchemeChanges) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.korvel.app", "wss://api.korvel.app/session"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/session"},
      {"https://http.example/httpbin", "wss://http.example/httpbin/session"},
      {"HTTP://Host", "ws://Host/session"},
      {"ftp://host", "ftp://host/session"},
      {"", "/session"},
  };
  for (const auto& [base, address] : cases) EXPECT_EQ(session_address(base), address) << base;
}

TEST(LiveLinkTest, StartHelloThenSessionItemsInOrderThenMedia) {
  FakeWsServer server;
  LinkRun link(server.address());
  // LinkRun hands out tokens from tok-1 on, so a hello with tok-0 can only be the queued one.
  // Everything is queued before the start, which makes the order on the wire the link's choice and
  // not a matter of timing.
  const std::string hello = hello_message("s-1", "tok-0", true);
  (void)link.session.try_send(hello);
  (void)link.session.try_send("s-a");
  (void)link.media.try_send("m-a");
  (void)link.session.try_send("s-b");
  (void)link.media.try_send("m-b");
  link.start();
  EXPECT_EQ(server.wait_frames(5), (Strings{hello, "s-a", "s-b", "m-a", "m-b"}))
      << "the first connection sends no hello of its own; session items overtake media";
  EXPECT_TRUE(link.wait_connected(true));
  EXPECT_TRUE(has_line(link.lines(), "session: connected to " + server.address()));
}

TEST(LiveLinkTest, RedialOpensWithAFreshHelloBeforeQueuedItems) {
  FakeWsServer server;
  // Session id and keep differ from LinkRun's defaults, so the second hello matches only if it is
  // built from this link's inputs.
  LinkRun link(server.address(), "s-9", false);
  const std::string hello = hello_message("s-9", "", false);
  (void)link.session.try_send(hello);
  link.start();
  // The first hello must have arrived before the drop, or it could be lost with the connection and
  // the frame list would vary.
  ASSERT_EQ(server.wait_frames(1).size(), 1u);
  ASSERT_TRUE(link.wait_connected(true));

  server.drop();
  // Queuing only after the flag falls makes sure the item meets a link without a connection.
  ASSERT_TRUE(link.wait_connected(false));
  (void)link.session.try_send("queued while down");
  ASSERT_TRUE(server.wait_connections(2));
  // The token tok-1 shows that the first fetch happened for the redial, not for the first
  // connection.
  EXPECT_EQ(server.wait_frames(3), (Strings{hello, hello_message("s-9", "tok-1", false), "queued while down"}));
  const auto lines = link.lines();
  EXPECT_TRUE(has_line(lines, "session: socket went, dialling again"));
  EXPECT_FALSE(has_line(lines, "session: socket:")) << "a peer that goes away is an end of stream";
}

TEST(LiveLinkTest, OnlyTextFramesReachTheHandler) {
  FakeWsServer server;
  LinkRun link(server.address());
  link.start();
  ASSERT_TRUE(server.wait_connections(1));
  // The frames to be ignored go first: once both later texts have arrived, a binary or ping frame
  // handed over would already be in the list.
  server.send_binary("bytes");
  server.send_ping();
  server.send_text(R"({"t":"card"})");
  server.send_text("not json at all");
  ASSERT_TRUE(link.wait_received(2));
  EXPECT_EQ(link.received(), (Strings{R"({"t":"card"})", "not json at all"}));
}

TEST(LiveLinkTest, CloseFrameIsALossWithoutASocketLine) {
  FakeWsServer server;
  LinkRun link(server.address());
  link.start();
  ASSERT_TRUE(server.wait_connections(1));
  ASSERT_TRUE(link.wait_connected(true));
  server.send_close();
  ASSERT_TRUE(link.wait_lines([](const Strings& l) { return has_line(l, "socket went"); }));
  // The second colon matters: "session: socket went" does not contain "session: socket:", so the
  // loss line itself does not trip this check.
  EXPECT_FALSE(has_line(link.lines(), "session: socket:"));
  EXPECT_TRUE(server.wait_connections(2)) << "redialled after the wait";
}

TEST(LiveLinkTest, DialFailuresAreLoggedAndRetried) {
  std::string closed_address;
  {
    // Destroyed at the end of the block, which leaves an address where nothing listens any more.
    FakeWsServer gone;
    closed_address = gone.address();
  }
  FakeWsServer refusing;
  refusing.set_mode(FakeWsServer::Mode::kRefuse);
  FakeWsServer hanging;
  hanging.set_mode(FakeWsServer::Mode::kHang);
  FakeWsServer plain;  // a wss:// dial to it fails in the TLS handshake
  // Only the timeout and the wrong scheme have their reason spelled out; for the others the text
  // after the colon is left open.
  const std::pair<std::string, std::string> cases[] = {
      {closed_address, "is not answering: "},
      {refusing.address(), "is not answering: "},
      {hanging.address(), "is not answering: timed out after 300 ms"},
      {"http://127.0.0.1:1/session", "is not answering: the address is not a ws:// or wss:// address"},
      {"wss://127.0.0.1:" + std::to_string(plain.port()) + "/session", "is not answering: "},
  };
  for (const auto& [address, expected] : cases) {
    LinkRun link(address);
    link.inputs.dial_timeout = std::chrono::milliseconds(300);
    link.start();
    // One matching line would only prove a failed dial; the second proves that the link tried
    // again.
    EXPECT_TRUE(link.wait_lines([&](const Strings& l) { return testing::count_lines(l, expected) >= 2; }))
        << address << " should be tried again after 2 s";
    EXPECT_FALSE(link.connected->load());
    EXPECT_TRUE(has_line(link.lines(), "session: " + address + " is not answering")) << address;
  }
}

TEST(LiveLinkTest, StopEndsADialThatHangsAndTheRedialWait) {
  FakeWsServer hanging;
  hanging.set_mode(FakeWsServer::Mode::kHang);
  {
    LinkRun link(hanging.address());
    // Far beyond the 20 s that ended() allows, so only the stop flag can explain an end in time.
    link.inputs.dial_timeout = std::chrono::minutes(10);
    link.start();
    // Gives the dial time to reach the unanswered handshake; a flag raised earlier would test the
    // same as a stop before the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.stop->store(true);
    EXPECT_TRUE(link.ended()) << "the dial notices the stop flag";
  }
  {
    LinkRun link("ws://127.0.0.1:1/session");
    link.inputs.redial_delay = std::chrono::minutes(10);
    link.start();
    // The failure line shows that the dial is over, so the flag meets the ten-minute wait and not
    // the dial.
    ASSERT_TRUE(link.wait_lines([](const Strings& l) { return has_line(l, "is not answering"); }));
    link.stop->store(true);
    EXPECT_TRUE(link.ended()) << "the redial wait notices the stop flag";
  }
}

TEST(LiveLinkTest, StopAlreadyRaisedNeverDials) {
  FakeWsServer server;
  LinkRun link(server.address());
  (void)link.session.try_send(hello_message("s-1", "", true));
  link.stop->store(true);
  link.start();
  EXPECT_TRUE(link.ended());
  // A dial logs either a connected or a not answering line, so an empty log means that none was
  // made.
  EXPECT_TRUE(link.lines().empty());
  EXPECT_EQ(link.session.try_send("late"), SendResult::kClosed) << "the receivers go with the link";
}

TEST(LiveLinkTest, ClosedSessionOutboxEndsTheLink) {
  FakeWsServer server;
  LinkRun link(server.address());
  link.start();
  ASSERT_TRUE(link.wait_connected(true));
  // The stop flag stays down here, so the end can only come from the dropped sender.
  link.session.reset();
  EXPECT_TRUE(link.ended());
  EXPECT_FALSE(link.connected->load());
}

TEST(LiveLinkTest, ClosedMediaOutboxKeepsTheConnection) {
  FakeWsServer server;
  LinkRun link(server.address());
  link.start();
  ASSERT_TRUE(link.wait_connected(true));
  link.media.reset();
  (void)link.session.try_send(bye_message());
  // No hello was queued, so the bye is the only frame; it also shows that session items still flow
  // without a media sender.
  EXPECT_EQ(server.wait_frames(1), (Strings{bye_message()}));
  EXPECT_TRUE(link.connected->load());
}

TEST(LiveLinkTest, SlowServerFillsTheMediaOutboxAndStopEndsTheBlockedWrite) {
  FakeWsServer server(/*small_buffers=*/true);
  LinkRun link(server.address());
  link.start();
  ASSERT_TRUE(link.wait_connected(true));
  server.set_reading(false);
  // Large items fill the socket buffers soon; then the link is stuck in a
  // write and the outbox stays full however long the producer waits.
  const std::string item(64 * 1024, 'm');
  bool stuck = false;
  std::size_t accepted = 0;
  // The bound ends the test if the outbox never stays full: 20000 items of 64 KiB are about 1.2
  // GiB.
  for (int i = 0; i < 20000 && !stuck; ++i) {
    const SendResult put = link.media.try_send(item);
    accepted += put == SendResult::kSent ? 1 : 0;
    // One full answer may just mean that this loop outran the writer. Still full after 200 ms
    // means that the writer no longer drains the outbox.
    if (put == SendResult::kFull) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stuck = link.media.try_send(item) == SendResult::kFull;
    }
  }
  ASSERT_TRUE(stuck) << "what does not fit the outbox is refused";
  // The outbox starts empty, so its whole capacity must have been accepted before the first
  // refusal; items already taken by the link come on top.
  EXPECT_GE(accepted, kMediaOutboxCapacity);
  link.stop->store(true);
  EXPECT_TRUE(link.ended()) << "a write blocked by the peer notices the stop flag";
  EXPECT_FALSE(link.connected->load());
}

}  // namespace
}  // namespace korvel
