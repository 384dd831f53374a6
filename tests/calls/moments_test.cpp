// Moment detection: which final sentences become questions, claims and
// promises, what the detection state remembers, and the event rows written.
#include <gtest/gtest.h>

#include "calls/moments.h"
#include "call_fixture.h"

namespace korvel {
namespace {

// Runs single sentences through detection and turns each outcome into a short string, so that one
// comparison covers the kind, the id and any error. What detection remembers, such as when the
// other side was last heard, lives in the store and carries over from one call to the next. The
// order of the calls within a test is therefore part of the test, and each test sets the mode with
// a reset before its first sentence.
class MomentsTest : public testing::CallStoreTest {
 protected:
  // "question e-<id>", "none" or "error: ...".
  std::string detect(const std::string& id, Speaker speaker, const std::string& text, std::int64_t start = 0,
                     std::int64_t end = 0, const std::string& session_id = "c1") {
    FinalSegment segment{id, speaker, text, start, end, true};
    auto moment = detect_segment(*store_, segment, session_id);
    if (!moment) return "error: " + moment.error().message;
    if (!*moment) return "none";
    return std::string(moment_kind_name((*moment)->kind)) + " " + (*moment)->id;
  }
  void reset(bool microphone_only) { ASSERT_TRUE(reset_detection(*store_, microphone_only)); }
};

TEST_F(MomentsTest, WhoMaySayWhat) {
  reset(false);
  EXPECT_EQ(detect("a", Speaker::kThem, "question what is the launch date"), "question e-a");
  EXPECT_EQ(detect("b", Speaker::kThem, "claim the numbers are final now"), "claim e-b");
  EXPECT_EQ(detect("c", Speaker::kMe, "question what is the launch date"), "none") << "a question by me";
  EXPECT_EQ(detect("d", Speaker::kThem, "promise I will send the notes"), "none") << "a promise by them";
  EXPECT_EQ(detect("e", Speaker::kThem, "just a plain ordinary sentence"), "none");
  // The same leading word as the first sentence, but only three words, so the length alone rules
  // it out.
  EXPECT_EQ(detect("f", Speaker::kThem, "question launch date?"), "none") << "fewer than four words";

  // From here on there is only the microphone, and sentences marked as mine may give questions and
  // claims too.
  reset(true);
  EXPECT_EQ(detect("g", Speaker::kMe, "question what is the launch date"), "question e-g");
  EXPECT_EQ(detect("h", Speaker::kMe, "claim the numbers are final now"), "claim e-h");
  EXPECT_EQ(detect("i", Speaker::kMe, "promise I will send the notes"), "promise e-i") << "microphone only";
}

TEST_F(MomentsTest, PromiseNeedsTheOtherSideWithin45Seconds) {
  reset(false);
  EXPECT_EQ(detect("p0", Speaker::kMe, "promise I will send the notes", 50000, 52000), "none")
      << "before the other side spoke";
  EXPECT_EQ(detect("t1", Speaker::kThem, "okay then", 0, 5000), "none") << "two words still count as heard";
  // The gap runs from the other side's end to my start: 50000 - 5000 = 45000 ms, and the limit
  // itself still counts.
  EXPECT_EQ(detect("p1", Speaker::kMe, "promise I will send the notes", 50000, 52000), "promise e-p1");
  // The latest end replaces the earlier one even though it is smaller; keeping the larger 5000
  // would let the next promise through.
  EXPECT_EQ(detect("t2", Speaker::kThem, "okay then", 0, 4999), "none");
  EXPECT_EQ(detect("p2", Speaker::kMe, "promise I will send the notes", 50000, 52000), "none") << "45001 ms";
  // The gap is negative here, 1000 - 4999 = -3999 ms, as when both sides talk at once.
  EXPECT_EQ(detect("p3", Speaker::kMe, "promise I will send the notes", 1000, 2000), "promise e-p3")
      << "a start before the other side's end counts";
}

TEST_F(MomentsTest, ExactExampleWinsOverTheCentroidsAndTiesGoToQuestion) {
  reset(false);
  // The leading word points to a claim, but the sentence equals a stored example of a question,
  // compared without regard to case.
  EXPECT_EQ(detect("x", Speaker::kThem, "CLAIM Is It Ready For LAUNCH"), "question e-x");
  // Examples belong to a speaker, so the same words from me find no match, and a claim of mine
  // does not count in this mode.
  EXPECT_EQ(detect("y", Speaker::kMe, "claim is it ready for launch"), "none") << "no example of mine";
  EXPECT_EQ(detect("z", Speaker::kThem, "tie all four kinds equal"), "question e-z");
}

TEST_F(MomentsTest, EmptyBankDetectsNothing) {
  {
    // The inner block releases the bank's lock before detection runs, which may need the bank
    // itself.
    auto bank = store_->bank.lock();
    ASSERT_TRUE(bank);
    **bank = ExampleBank{};
  }
  reset(true);
  EXPECT_EQ(detect("a", Speaker::kThem, "question what is the launch date"), "none");
}

TEST_F(MomentsTest, EventRowsOnlyForKeptCalls) {
  // The project is given as an SQL literal, hence the inner quotes; the row holds plain atlas.
  session("c1", 1, "'atlas'");
  session("c2", 0);
  reset(false);
  EXPECT_EQ(detect("a", Speaker::kThem, "question what is the launch date", 0, 900), "question e-a");
  EXPECT_EQ(detect("a", Speaker::kThem, "question what is the launch date again", 0, 900), "question e-a");
  // Keeping a call affects only the row: the claim is still detected and returned.
  EXPECT_EQ(detect("b", Speaker::kThem, "claim the numbers are final now", 0, 900, "c2"), "claim e-b");
  // The time stamp is taken when the row is written, so only its shape is checked, and a match
  // adds the final 1. The call's id is found in source_ref, while session_id stays NULL.
  EXPECT_EQ(
      column("SELECT id || '|' || kind || '|' || project || '|' || actor || '|' || text || '|' || "
             "source_kind || '|' || source_ref || '|' || entities || '|' || ifnull(session_id, 'NULL') || "
             "'|' || (ts GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z') "
             "FROM events"),
      (std::vector<std::string>{"e-a|question|atlas|them|question what is the launch date again|call|c1|[]|NULL|1"}))
      << "the same id replaces its row; a call not kept writes nothing";
}

TEST_F(MomentsTest, EmbeddingFailureLeavesTheStateAlone) {
  reset(false);
  EXPECT_EQ(detect("t", Speaker::kThem, "broken model on this sentence", 0, 5000),
            "error: embedding: the model failed");
  // Had the failed sentence been recorded, its end at 5000 would lie only 1000 ms before this
  // start and the promise would count.
  EXPECT_EQ(detect("p", Speaker::kMe, "promise I will send the notes", 6000, 7000), "none")
      << "the failed them segment was not recorded as heard";
}

}  // namespace
}  // namespace korvel
