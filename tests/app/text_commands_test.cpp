/*
 * Runs the commands `scan`, `correct` and `wrong` by name over the fixture's store and checks what
 * they answer and what they leave behind. `scan` finds the dictionary's terms in a text, while
 * `correct` and `wrong` each store a labelled example in two places, the store's bank and the
 * `examples` table. The tests therefore look at both after a call, and also check that a failed
 * call leaves them as they were.
 */
#include "app/text_commands.h"

#include <gtest/gtest.h>

#include "app/desktop_part/commands.h"
#include "local/dictionary.h"
#include "local/store_fixture.h"

namespace korvel {
namespace {

class TextCommands : public testing::StoreTest {
 protected:
  // The answer as one line: its JSON, or "error: <text>".
  std::string call(const std::string& name, const Json& args) {
    // Waiting on the future means the command has finished before a test looks at the bank or the
    // tables.
    auto answer = commands().call(name, args).get();
    return answer ? answer->dump() : "error: " + answer.error().message;
  }

  // The count must not exceed the number of examples, or the range would start before the first
  // one. The copy is made while `bank` is still held.
  std::vector<Example> bank_tail(std::size_t count) {
    auto bank = store_->bank.lock_anyway();
    return std::vector<Example>(bank->examples.end() - static_cast<std::ptrdiff_t>(count), bank->examples.end());
  }

  std::size_t bank_size() { return store_->bank.lock_anyway()->examples.size(); }
};

TEST_F(TextCommands, ScanAnswersTheEntitiesOfKnownTerms) {
  *store_->dictionary.lock_anyway() = build_dictionary(
      {Term{"api", "repo:api", EntityKind::kProject}, Term{"Dana", "person:dana", EntityKind::kPerson}});
  // Matching ignores case but the answer keeps the text's own spelling. Offsets start at 0 and the
  // end is exclusive: "API" follows the 14 characters of "dana says the " and so spans 14 to 17.
  EXPECT_EQ(call("scan", {{"text", "dana says the API is down"}}),
            R"([{"kind":"person","text":"dana","ref":"person:dana","start":0,"end":4},)"
            R"({"kind":"project","text":"API","ref":"repo:api","start":14,"end":17}])");
  EXPECT_EQ(call("scan", {{"text", ""}}), "[]");
  EXPECT_EQ(call("scan", {{"text", "nothing known here"}}), "[]");
  // Finding the text at position 0 is a prefix test, so the rest of the message is left open here.
  EXPECT_EQ(call("scan", Json::object()).rfind("error: invalid args `text` for command `scan`", 0), 0u);
}

TEST_F(TextCommands, CorrectAddsToTheBankAndTheTable) {
  // Sizes are compared with this starting count, so the test does not depend on how many examples
  // the bank begins with.
  std::size_t seeds = bank_size();
  // A choice may be sent as its bare name or as an object with that name as key and null as value;
  // the two calls use each form for both arguments.
  EXPECT_EQ(
      call("correct", {{"text", "can we get a discount"}, {"kind", {{"question", nullptr}}}, {"speaker", "them"}}),
      "null");
  EXPECT_EQ(call("correct", {{"text", "can we get a discount"}, {"kind", "claim"}, {"speaker", {{"them", nullptr}}}}),
            "null");
  EXPECT_EQ(bank_size(), seeds + 1);  // the same text and speaker: replaced
  EXPECT_EQ(bank_tail(1), (std::vector<Example>{{"can we get a discount", Speaker::kThem, ExampleKind::kClaim}}));
  // Unlike the bank, the table keeps a row for each correction, the replaced one included.
  EXPECT_EQ(column("SELECT kind FROM examples ORDER BY id"), (std::vector<std::string>{"question", "claim"}));

  EXPECT_EQ(call("correct", {{"text", "x"}, {"kind", "doc"}, {"speaker", "me"}}).rfind("error: invalid args `kind`", 0),
            0u);
  EXPECT_EQ(call("correct", {{"text", "x"}, {"kind", "none"}, {"speaker", "system"}})
                .rfind("error: invalid args `speaker`", 0),
            0u);
  // Still the two rows from before: the refused calls wrote nothing.
  EXPECT_EQ(column("SELECT count(*) FROM examples"), std::vector<std::string>{"2"});
}

TEST_F(TextCommands, CorrectAnswersAnEmbeddingFailure) {
  stand_in_.answer_with([](const std::vector<std::string>&) -> Result<std::vector<Vector>> {
    return fail("embedding model: no network");
  });
  std::size_t before = bank_size();
  // The embedder's message is passed on unchanged, and neither the bank nor the table has gained
  // an example.
  EXPECT_EQ(call("correct", {{"text", "hello"}, {"kind", "none"}, {"speaker", "me"}}),
            "error: embedding model: no network");
  EXPECT_EQ(bank_size(), before);
  EXPECT_EQ(column("SELECT count(*) FROM examples"), std::vector<std::string>{"0"});
}

TEST_F(TextCommands, WrongTurnsAnEventIntoACounterExample) {
  exec(
      "INSERT INTO events (id, ts, kind, actor, text, source_kind, source_ref) VALUES "
      "('call:1', '2024-05-01T10:00:00Z', 'question', 'system', 'is the api down again', 'call', 'c1'),"
      "('call:2', '2024-05-01T10:01:00Z', 'promise', 'me', 'I will look at it', 'call', 'c1')");
  EXPECT_EQ(call("wrong", {{"eventId", "call:1"}}), "null");
  EXPECT_EQ(call("wrong", {{"eventId", "call:2"}}), "null");
  // The event's actor decides the speaker: `system` becomes them and `me` stays me. The event's
  // own kind is dropped and none is stored in its place.
  EXPECT_EQ(bank_tail(2), (std::vector<Example>{{"is the api down again", Speaker::kThem, ExampleKind::kNone},
                                                {"I will look at it", Speaker::kMe, ExampleKind::kNone}}));
  EXPECT_EQ(column("SELECT speaker || '/' || kind FROM examples ORDER BY id"),
            (std::vector<std::string>{"them/none", "me/none"}));
  EXPECT_EQ(column("SELECT count(*) FROM events"), std::vector<std::string>{"2"});  // events unchanged

  std::size_t before = bank_size();
  EXPECT_EQ(call("wrong", {{"eventId", "call:404"}}), "error: Query returned no rows");
  EXPECT_EQ(bank_size(), before);
}

}  // namespace
}  // namespace korvel
