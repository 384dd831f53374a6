// The handler of the service's texts: what is stored, what goes back to the
// service and what the pages see.
#include <memory>
#include <gtest/gtest.h>

#include "calls/message_handler.h"
#include "calls/moments.h"
#include "calls/session_messages.h"
#include "call_fixture.h"

namespace korvel {
namespace {

// Feeds service texts to the handler over a real store and compares three results: the rows, the
// texts put into the session outbox and the payloads published to the pages. A final segment is
// stored, then run through detection, and a moment found goes to the service before the segment
// itself is published. This helper builds such a segment; its times and extra fields are spliced
// in as raw JSON, so tests can pass wrong types. Its session id is a decoy, since rows must carry
// the context's call id.
std::string segment_text(const std::string& id, const std::string& speaker, const std::string& text,
                         const std::string& times = R"("startMs":1000,"endMs":2000)", const std::string& extra = "") {
  return R"({"t":"segment","segment":{"id":")" + id + R"(","sessionId":"ignored","speaker":")" + speaker +
         R"(","text":")" + text + R"(",)" + times + R"(,"isFinal":true)" + extra + "}}";
}

class MessageHandlerTest : public testing::CallStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines below already use the store.
    CallStoreTest::SetUp();
    // False selects the two-sided mode, in which a promise of mine counts only after the other
    // side has spoken.
    ASSERT_TRUE(reset_detection(*store_, false));
    context_ = std::make_unique<CallContext>("c1", store_access_, pages_);
    auto [sender, receiver] = make_session_outbox();
    context_->set_outbox(std::move(sender));
    // The test holds the receiving end itself, so what the handler sends can be read without a
    // link or a server.
    outbox_ = std::move(receiver);
  }

  // The "panel" payloads so far, as the strings they carry.
  std::vector<std::string> pages() {
    std::vector<std::string> out;
    for (const auto& sent : pages_->sent()) {
      EXPECT_EQ(sent.name, "panel");
      // A payload of another type becomes a marker instead of throwing, and the comparison in the
      // test then fails readably.
      out.push_back(sent.payload.is_string() ? sent.payload.get<std::string>() : "not a string");
    }
    return out;
  }
  // Drains the outbox without blocking, so a second call answers only what was sent since the
  // first.
  std::vector<std::string> sent_to_service() {
    std::vector<std::string> out;
    while (auto text = outbox_.try_recv()) out.push_back(*text);
    return out;
  }
  void handle(const std::string& text) { handle_server_message(*context_, text); }

  std::shared_ptr<RecordingEmitter> pages_ = std::make_shared<RecordingEmitter>();
  std::unique_ptr<CallContext> context_;  // over this test's store, made once it is open
  OutboxReceiver outbox_;
};

using Strings = std::vector<std::string>;

TEST_F(MessageHandlerTest, EveryOtherTextIsOnlyPublishedUnchanged) {
  session("c1");
  // The last text would be a question if it were final; with isFinal missing it must neither be
  // stored nor reach detection.
  const Strings texts = {
      R"({"t":"card","card":{"id":"k1"}})",
      R"({"t":"reading"})",
      R"({"t":"draft"})",
      R"({"t":"action_result","ok":true})",
      R"({"t":"error","code":"x","message":"y"})",
      R"({"t":"promise","promise":{"id":"p"}})",
      R"({"t":"status","status":"live"})",
      "not json {",
      R"({"no":"t"})",
      R"({"t":"segment","segment":{"id":"s","speaker":"them","text":"question what is it now"}})",
  };
  for (const auto& t : texts) handle(t);
  EXPECT_EQ(pages(), texts);
  EXPECT_TRUE(sent_to_service().empty());
  EXPECT_TRUE(column("SELECT id FROM transcript_segments").empty()) << "a partial segment is not stored";
  // A promise sent by the service is passed on only; rows come from promises detected here.
  EXPECT_TRUE(column("SELECT id FROM promises").empty());
}

TEST_F(MessageHandlerTest, FinalSegmentsAreStoredAsTheyAreRead) {
  session("c1");
  handle(segment_text("s1", "system", "hello there"));
  // Times that are not JSON integers are stored as 0: both 1500.0 and the string "9" end up that
  // way.
  handle(segment_text("s2", "me", "fine thanks", R"("startMs":1500.0,"endMs":"9")"));
  handle(segment_text("s3", "them", "and you", R"("startMs":-40,"endMs":20)", R"(,"name":"Ann")"));
  // Same id with a name of the wrong type: the new row has no name, so the earlier "Ann" is not
  // carried over.
  handle(segment_text("s3", "them", "and you too", R"("startMs":-40,"endMs":25)", R"(,"name":7)"));
  // In SQL, joining NULL to a string gives NULL, so without ifnull a missing name would blank the
  // whole line.
  EXPECT_EQ(column("SELECT session_id || '|' || id || '|' || speaker || '|' || text || '|' || start_ms || '|' || "
                   "end_ms || '|' || ifnull(name, 'NULL') FROM transcript_segments ORDER BY id"),
            (Strings{"c1|s1|them|hello there|1000|2000|NULL", "c1|s2|me|fine thanks|0|0|NULL",
                     "c1|s3|them|and you too|-40|25|NULL"}))
      << "a segment sent again replaces its row; a name that is not a string sets none";
  // None of these sentences reaches four words, so no detected moment adds an entry of its own.
  EXPECT_EQ(pages().size(), 4u);
}

TEST_F(MessageHandlerTest, QuestionGoesBackAsAnEvent) {
  session("c1");
  const std::string text = segment_text("g1", "them", "question what is the launch date");
  handle(text);
  // The times 1000 and 2000 are the defaults of segment_text.
  const FinalSegment segment{"g1", Speaker::kThem, "question what is the launch date", 1000, 2000, true};
  EXPECT_EQ(sent_to_service(), (Strings{event_message("e-g1", "c1", "question", segment, {})}));
  EXPECT_EQ(pages(), (Strings{text})) << "the event message is not shown";
}

TEST_F(MessageHandlerTest, PromiseIsSavedShownAndSentOnce) {
  session("c1");
  // The other side must be heard first: this ends at 500 and the promise starts at 1000, well
  // inside the 45 s window.
  handle(segment_text("t1", "them", "okay", R"("startMs":0,"endMs":500)"));
  const std::string text = segment_text("p1", "me", "promise I will send the notes");
  handle(text);
  // The same segment again is shown and sent again, but its id e-p1 is the same, so one row
  // remains.
  handle(text);
  const FinalSegment segment{"p1", Speaker::kMe, "promise I will send the notes", 1000, 2000, true};
  const std::string promise = promise_message("e-p1", "c1", segment);
  EXPECT_EQ(pages(),
            (Strings{segment_text("t1", "them", "okay", R"("startMs":0,"endMs":500)"), promise, text, promise, text}))
      << "the promise just before the segment that gave rise to it";
  EXPECT_EQ(sent_to_service(), (Strings{promise, promise}));
  // The promise's time is the segment's end, 2000, not its start.
  EXPECT_EQ(column("SELECT id || '|' || session_id || '|' || text || '|' || at_ms || '|' || status FROM promises"),
            (Strings{"e-p1|c1|promise I will send the notes|2000|open"}));
}

TEST_F(MessageHandlerTest, CallNotKeptStoresNothingButStillAnswers) {
  session("c1", 0);
  // Not stored, yet still remembered as heard; otherwise the promise below would not be detected.
  handle(segment_text("t1", "them", "okay"));
  handle(segment_text("p1", "me", "promise I will send the notes"));
  EXPECT_TRUE(column("SELECT id FROM transcript_segments").empty());
  EXPECT_TRUE(column("SELECT id FROM promises").empty());
  EXPECT_TRUE(column("SELECT id FROM events").empty());
  EXPECT_EQ(sent_to_service().size(), 1u);
  // Two segments and one promise.
  EXPECT_EQ(pages().size(), 3u);
}

TEST_F(MessageHandlerTest, NoSessionRowAndNoOutboxYet) {
  // This context has neither a session row nor an outbox, so the question found has nowhere to go.
  CallContext early("c9", store_access_, pages_);
  handle_server_message(
      early, segment_text("t1", "them", "question what is the launch date", "\"endMs\":3", R"(,"name":"Ann")"));
  EXPECT_TRUE(column("SELECT id FROM transcript_segments").empty());
  EXPECT_EQ(pages().size(), 1u) << "published even though nothing could be sent";
}

TEST_F(MessageHandlerTest, DetectionFailureStillPublishes) {
  session("c1");
  // The leading word makes the test model fail, so detection answers with an error instead of a
  // moment.
  const std::string text = segment_text("b1", "them", "broken sentence for the model");
  handle(text);
  EXPECT_EQ(pages(), (Strings{text}));
  EXPECT_TRUE(sent_to_service().empty());
  EXPECT_EQ(column("SELECT id FROM transcript_segments"), (Strings{"b1"})) << "stored before detection";
}

}  // namespace
}  // namespace korvel
