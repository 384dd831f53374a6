// The texts of the live link as the application builds and reads them, and
// the two outboxes they travel in.
#include <gtest/gtest.h>

#include <limits>

#include "calls/outbox.h"
#include "calls/session_messages.h"

namespace korvel {
namespace {

// Whole strings are compared, so a reordered, added or missing key fails the test just as a wrong
// value does. The order holds at each nesting level: inside the segment, "id" comes before
// "isFinal" because 'd' sorts before 's'.
TEST(SessionMessagesTest, BuiltMessagesHaveTheirKeysInByteOrder) {
  EXPECT_EQ(hello_message("s-1", "", false), R"({"keep":false,"sessionId":"s-1","t":"hello","token":""})");
  EXPECT_EQ(bye_message(), R"({"t":"bye"})");
  EXPECT_EQ(segment_message(device_segment_id("s-1", Speaker::kThem, 0), "s-1", Speaker::kThem, "hi", 0, 640, false),
            R"({"segment":{"endMs":640,"id":"s-1:them:device:0","isFinal":false,"sessionId":"s-1",)"
            R"("speaker":"them","startMs":0,"text":"hi"},"t":"segment"})");
  // The start (10) and end (2500) differ so that the texts below show which one is used: atMs is
  // 2500, the end of the segment.
  const FinalSegment segment{"g7", Speaker::kThem, "Is the Atlas launch on?", 10, 2500, true};
  // Entity offsets are half-open: "Atlas" takes up positions 7 to 11 of the sentence, so end is
  // 12. The event's own id and the id of the segment it came from travel separately.
  EXPECT_EQ(event_message("e-g7", "s-1", "question", segment, {{EntityKind::kApp, "Atlas", "app:atlas", 7, 12}}),
            R"({"event":{"atMs":2500,"entities":[{"end":12,"kind":"app","ref":"app:atlas","start":7,)"
            R"("text":"Atlas"}],"id":"e-g7","kind":"question","segmentId":"g7","sessionId":"s-1",)"
            R"("text":"Is the Atlas launch on?"},"t":"event"})");
  EXPECT_EQ(promise_message("e-g7", "s-1", segment),
            R"({"promise":{"atMs":2500,"id":"e-g7","sessionId":"s-1","status":"open",)"
            R"("text":"Is the Atlas launch on?"},"t":"promise"})");
}

TEST(SessionMessagesTest, MediaMessages) {
  // 320 samples are 640 bytes, which is 213 groups of three and one byte over. Base64 makes that
  // 213 * 4 + 2 = 854 characters and two of padding.
  const std::string silence = audio_message(Speaker::kMe, 42, std::vector<std::int16_t>(320, 0));
  EXPECT_EQ(silence, R"({"pcm16":")" + std::string(854, 'A') + R"(==","seq":42,"speaker":"me","t":"audio"})");
  // The bytes are 01 00 FE FF. A big-endian writer would give 00 01 FF FE and a different text.
  EXPECT_EQ(audio_message(Speaker::kThem, 1, {1, -2}), R"({"pcm16":"AQD+/w==","seq":1,"speaker":"them","t":"audio"})")
      << "16-bit little-endian samples";

  VideoFrame frame;
  // Too large for 32 bits, so the time must stay 64-bit all the way into the text.
  frame.at_ms = 1700000000123;
  frame.hash = "0000000000000000";
  frame.width = 1280;
  frame.height = 720;
  EXPECT_EQ(frame_message("s-1", frame),
            R"({"frame":{"atMs":1700000000123,"hash":"0000000000000000","height":720,"jpegBase64":"",)"
            R"("sessionId":"s-1","width":1280},"t":"frame"})");
}

TEST(SessionMessagesTest, ReadingFinalSegments) {
  struct Case {
    const char* text;
    const char* expected;  // id|speaker|start|end, or "none"
  };
  // A bad time costs only that time, which becomes 0: absent, a string, above the signed 64-bit
  // maximum, or written as a float, even a whole one such as 1500.0 or 1e3. Negative integers are
  // kept. A wrong type, id or speaker, or an isFinal that is not literally true, rejects the whole
  // message. The speaker "system" is read as them.
  const Case cases[] = {
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x","startMs":5,"endMs":9,"isFinal":true}})",
       "a|me|5|9"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"system","text":"x","isFinal":true}})", "a|them|0|0"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x","startMs":1500.0,"endMs":"9","isFinal":true}})",
       "a|me|0|0"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x","startMs":-40,"endMs":1e3,"isFinal":true}})",
       "a|me|-40|0"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x","startMs":9223372036854775807,)"
       R"("endMs":9223372036854775808,"isFinal":true}})",
       "a|me|9223372036854775807|0"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x","isFinal":false}})", "none"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x"}})", "none"},
      {R"({"t":"segment","segment":{"id":"a","speaker":"me","text":"x","isFinal":1}})", "none"},
      {R"({"t":"segment","segment":{"id":7,"speaker":"me","text":"x","isFinal":true}})", "none"},
      {R"({"t":"segment","segment":{"id":"a","speaker":null,"text":"x","isFinal":true}})", "none"},
      {R"({"t":"card","segment":{"id":"a","speaker":"me","text":"x","isFinal":true}})", "none"},
      {R"({"segment":{"id":"a","speaker":"me","text":"x","isFinal":true}})", "none"},
      {R"([1,2])", "none"},
      {"not json", "none"},
  };
  for (const auto& c : cases) {
    auto segment = read_final_segment(c.text);
    const std::string got = segment ? segment->id + "|" + std::string(speaker_name(segment->speaker)) + "|" +
                                          std::to_string(segment->start_ms) + "|" + std::to_string(segment->end_ms)
                                    : "none";
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(OutboxTest, MediaOutboxRefusesWhatDoesNotFitAndClosesByOwnership) {
  auto [media, media_rx] = make_media_outbox();
  for (std::size_t i = 0; i < kMediaOutboxCapacity; ++i) ASSERT_EQ(media.try_send("m"), SendResult::kSent) << i;
  EXPECT_EQ(media.try_send("over"), SendResult::kFull);
  EXPECT_EQ(media_rx.try_recv(), "m");
  EXPECT_EQ(media.try_send("fits again"), SendResult::kSent);
  // The count equals the capacity again: one message was read and one took its place, while the
  // refused "over" was not stored.
  EXPECT_EQ(media_rx.discard_all(), kMediaOutboxCapacity);
  EXPECT_FALSE(media_rx.closed());
  media.reset();
  EXPECT_TRUE(media_rx.closed());

  auto [session, session_rx] = make_session_outbox();
  // A copy is a sender in its own right, so resetting the first one does not close the outbox.
  OutboxSender second = session;
  // Nothing reads meanwhile, yet all 2000 are accepted.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(session.try_send(std::to_string(i)), SendResult::kSent);
  session.reset();
  EXPECT_FALSE(session_rx.closed()) << "a sender remains";
  second.reset();
  // Closed means that no sender remains and the queue is empty, so a reader that stops on closed()
  // still gets what was queued.
  EXPECT_FALSE(session_rx.closed()) << "items remain";
  EXPECT_EQ(session_rx.try_recv(), "0");
  session_rx.reset();
  // A default-constructed sender belongs to no outbox and answers as if its receiver had gone.
  EXPECT_EQ(OutboxSender().try_send("x"), SendResult::kClosed);
}

TEST(OutboxTest, PutAfterTheReceiverWentIsClosed) {
  auto [sender, receiver] = make_session_outbox();
  int woken = 0;
  receiver.set_waker([&] { ++woken; });
  EXPECT_EQ(sender.try_send("a"), SendResult::kSent);
  // Checked straight after the put, so the waker must have run by the time try_send returns.
  EXPECT_EQ(woken, 1);
  // "a" is still unread here; a waiting message does not keep the outbox open for senders.
  receiver.reset();
  EXPECT_EQ(sender.try_send("b"), SendResult::kClosed);
  EXPECT_EQ(woken, 1) << "the waker goes with the receiver";
}

}  // namespace
}  // namespace korvel
