/*
 * Checks the example bank from its seed text up to the stored table: parsing labelled lines,
 * embedding them, building the mean, the centred vectors and the centroids, then scoring, ranking
 * and looking up queries. The examples, vectors and centred lists run in parallel, so one index
 * names the same example in each of them. Tests that need whole texts embedded go through a fake
 * model with a call count and a failure switch, while the arithmetic tests supply small vectors by
 * hand. The later tests add corrections, which change the bank and then the SQLite table, and
 * replay that table when a bank is opened.
 */
#include "local/bank.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "support/stand_in_model.h"

#include "local/seed_examples.h"

namespace korvel {
namespace {

// A stand-in embedder: chosen vectors for some texts, a hash vector for the
// rest; can be told to fail.
class FakeVectors {
 public:
  // The callback captures this and reads the public fields at call time, so a test can set failing
  // halfway through. It also means the object must stay where it was constructed, since a copy
  // would still answer from the first one's fields.
  FakeVectors() {
    stand_in_.answer_with([this](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
      ++calls;
      if (failing) return fail("embedding failed");
      std::vector<Vector> out;
      for (const auto& t : texts) out.push_back(vectors.count(t) ? vectors[t] : hash_embedding(t));
      return out;
    });
  }
  // The model that answers with these vectors.
  EmbeddingModel& model() { return *stand_in_.model(); }

  std::map<std::string, Vector> vectors;
  bool failing = false;
  // Counts batches, not texts: 800 texts sent together add one. A failing call is counted too,
  // because the increment comes before the check.
  int calls = 0;

 private:
  // Declared last, so it is destroyed first, while the fields its callback reads still exist.
  testing::StandInModel stand_in_;
};

// Under the test seam the model has no identity: nothing is read or kept.
std::filesystem::path no_kept_file() { return "/nonexistent/example-vectors.bin"; }

// Turns the centroid keys into readable "kind/filter" names, so a test can compare which centroids
// exist without looking at their values. The filters array is indexed by the numeric value of the
// SpeakerFilter, so its order must follow the enum, and a further enum value would need an entry
// here.
std::set<std::string> centroid_names(const ExampleBank& bank) {
  std::set<std::string> out;
  const char* filters[] = {"me", "them", "any"};
  for (const auto& [key, v] : bank.centroids)
    out.insert(std::string(example_kind_name(key.kind)) + "/" + filters[static_cast<int>(key.filter)]);
  return out;
}

// Pins the layout that other tests rely on by index: four blocks of 200 lines in the order
// question, claim, promise, none. Moving a seed line can break tests far from this one.
TEST(SeedExamples, HaveTheDescribedMakeUp) {
  std::string text(seed_examples_text());
  // The reader skips blank lines, so the example count alone would not notice one. With 800 line
  // feeds, the last at the very end, and 800 examples, each line must hold exactly one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 800);
  EXPECT_EQ(text.back(), '\n');
  auto examples = parse_examples(text);
  ASSERT_TRUE(examples) << examples.error().message;
  // Fatal on a mismatch, because the loop and the quoted lines below index up to 799 without a
  // check.
  ASSERT_EQ(examples->size(), 800u);
  const std::regex allowed("[A-Za-z0-9 ',]+");
  // The speaker is part of the key: the same words may appear once for each speaker, which is also
  // how add_to_bank tells entries apart.
  std::set<std::pair<std::string, Speaker>> seen;
  for (std::size_t i = 0; i < 800; ++i) {
    const Example& e = (*examples)[i];
    ExampleKind kind = i < 200   ? ExampleKind::kQuestion
                       : i < 400 ? ExampleKind::kClaim
                       : i < 600 ? ExampleKind::kPromise
                                 : ExampleKind::kNone;
    // Promises are all by me, questions and claims all by them, and the last block alternates,
    // starting with them. For i = 600 the offset is 0, giving them; for i = 601 it is 1, giving
    // me.
    Speaker speaker = i >= 400 && i < 600             ? Speaker::kMe
                      : i < 600 || (i - 600) % 2 == 0 ? Speaker::kThem
                                                      : Speaker::kMe;
    EXPECT_EQ(e.kind, kind) << "line " << i + 1;
    EXPECT_EQ(e.speaker, speaker) << "line " << i + 1;
    std::size_t count = 0;
    std::istringstream in(e.text);
    for (std::string w; in >> w;) ++count;
    EXPECT_TRUE(count >= 1 && count <= 12 && e.text.size() >= 2 && e.text.size() <= 60) << e.text;
    // The whole text must match, so a question mark, full stop or hyphen is rejected. As only
    // ASCII passes, the size limits above count characters as well as bytes.
    EXPECT_TRUE(std::regex_match(e.text, allowed)) << e.text;
    EXPECT_TRUE(seen.insert({e.text, e.speaker}).second) << "repeated: " << e.text;
  }
  const std::pair<int, const char*> quoted[] = {{1, "what is the difference between the team and business plans"},
                                                {41, "when was the last penetration test"},
                                                {161, "is overage billed monthly"},
                                                {201, "we were down for most of Tuesday morning"},
                                                {241, "we are paying for seats we do not use"},
                                                {321, "the CSV import is manual today"},
                                                {401, "let me get you the exact retention number today"},
                                                {441, "I will prepare the usage numbers for that"},
                                                {481, "I'll get the usage alert configured for you"},
                                                {601, "good morning"},
                                                {626, "oh really"},
                                                {702, "did you see the match last night"},
                                                {717, "I will keep an eye on the clock"},
                                                {726, "that's a separate conversation"}};
  for (auto [line, sentence] : quoted) EXPECT_EQ((*examples)[static_cast<std::size_t>(line - 1)].text, sentence);
}

// Nine follows from the seed layout: questions, claims and promises each have one speaker, giving
// that speaker's centroid plus the any centroid (3 x 2), and none has both speakers and so three.
TEST(SeedExamples, BankHasNineCentroidsFromOneEmbeddingCall) {
  FakeVectors fake;
  auto bank = seed_examples(fake.model());
  ASSERT_TRUE(bank) << bank.error().message;
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(bank->examples.size(), 800u);
  EXPECT_EQ(bank->centred.size(), 800u);
  EXPECT_EQ(centroid_names(*bank),
            (std::set<std::string>{"question/any", "question/them", "claim/any", "claim/them", "promise/any",
                                   "promise/me", "none/any", "none/me", "none/them"}));
  // The model's own message must come through unchanged, with no partly built bank.
  fake.failing = true;
  auto failed = seed_examples(fake.model());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "embedding failed");
}

TEST(SeedExamples, ReaderIsStrict) {
  struct Case {
    const char* text;
    const char* outcome;  // "n examples" or the error
  };
  const Case cases[] = {
      {"", "0 examples"},
      {"\n  \n\r\n", "0 examples"},
      {"\u00a0\n[\"hi\",\"them\",\"claim\"]\n\u3000\t", "1 examples"},  // lines of Unicode white space are blank
      {"{\"text\":\"hi\",\"speaker\":\"me\",\"kind\":\"none\"}", "1 examples"},  // no final line feed
      {"{\"text\":\"hi\",\"speaker\":\"me\",\"kind\":\"none\",\"extra\":1}\r\n", "1 examples"},
      {"[\"hi\",\"them\",\"claim\"]  \n", "1 examples"},
      {"{\"text\":\"a\",\"text\":\"b\",\"speaker\":\"me\",\"kind\":\"none\"}", "seed line 1: duplicate key text"},
      {"\n{\"text\":\"hi\",\"kind\":\"none\"}", "seed line 2: missing key \"speaker\""},
      {"{\"text\":\"hi\",\"speaker\":\"us\",\"kind\":\"none\"}",
       "seed line 1: speaker: expected \"me\" or \"them\", got \"us\""},
      {"[\"hi\",\"me\",\"doc\"]",
       "seed line 1: kind: expected \"question\", \"claim\", \"promise\" or \"none\", got \"doc\""},
      {"[\"hi\",\"me\"]", "seed line 1: expected [text, speaker, kind], got 2 elements"},
      {"[3,\"me\",\"none\"]", "seed line 1: text: expected a string, got 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_examples(c.text);
    std::string outcome = r ? std::to_string(r->size()) + " examples" : r.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  auto trailing = parse_examples("[\"hi\",\"me\",\"none\"] x");
  ASSERT_FALSE(trailing);
  // Only the start of the message is compared, as what follows the prefix is left open.
  EXPECT_EQ(trailing.error().message.rfind("seed line 1: invalid JSON", 0), 0u) << trailing.error().message;
}

// Builds a bank from given vectors without a model. Both lists are filled in step before
// build_centroids runs, since the mean, centred vectors and centroids are derived from them.
ExampleBank bank_of(const std::vector<std::pair<Example, Vector>>& rows) {
  ExampleBank bank;
  for (const auto& [e, v] : rows) {
    bank.examples.push_back(e);
    bank.vectors.push_back(v);
  }
  build_centroids(bank);
  return bank;
}

// Takes speaker before kind, whereas add_to_bank takes kind before speaker.
Example ex(const std::string& text, Speaker speaker, ExampleKind kind) { return Example{text, speaker, kind}; }

// A centroid needs at least three examples under its key. Here the questions number three in total
// but only two by them and one by me, so just the any centroid appears.
TEST(ExampleBank, CentroidArithmetic) {
  auto q = ExampleKind::kQuestion;
  auto c = ExampleKind::kClaim;
  // The mean works out at about (0.4, 0.4): the first components add to 2 and the second to 2,
  // each over 5. The comparison below is exact, so adding first and dividing once could fail
  // through rounding alone.
  auto bank = bank_of({{ex("a", Speaker::kThem, q), {1, 0}},
                       {ex("b", Speaker::kThem, q), {0, 1}},
                       {ex("c", Speaker::kMe, q), {1, 1}},
                       {ex("d", Speaker::kMe, c), {1, 0}},
                       {ex("e", Speaker::kMe, c), {-1, 0}}});
  // Each vector divided by n before it is added.
  EXPECT_EQ(bank.mean, (Vector{1.0f / 5 + 0.0f / 5 + 1.0f / 5 + 1.0f / 5 + -1.0f / 5, 0.0f + 1.0f / 5 + 1.0f / 5}));
  ASSERT_EQ(bank.centred.size(), 5u);
  // Centring subtracts the mean and then scales to length 1. For "a" that is (0.6, -0.4) divided
  // by about 0.721, or roughly (0.83, -0.55).
  for (const auto& v : bank.centred) EXPECT_NEAR(v[0] * v[0] + v[1] * v[1], 1.0f, 1e-6f);
  EXPECT_EQ(centroid_names(bank), (std::set<std::string>{"question/any"}));  // two claims, two of each speaker: none

  // Three examples whose centred vectors cancel: the total stays zero.
  auto zero = bank_of(
      {{ex("a", Speaker::kMe, c), {1, 0}}, {ex("b", Speaker::kMe, c), {-1, 0}}, {ex("x", Speaker::kThem, q), {0, 0}}});
  EXPECT_EQ(zero.mean, (Vector{0, 0}));
  EXPECT_EQ(zero.centred[2], (Vector{0, 0}));  // a zero vector is not divided
  // All three are claims now, so the claim centroid does exist and its sum is exactly zero.
  // Dividing by that length would give NaN, which equals nothing, so the check below would fail.
  auto all = bank_of(
      {{ex("a", Speaker::kMe, c), {1, 0}}, {ex("b", Speaker::kMe, c), {-1, 0}}, {ex("x", Speaker::kMe, c), {0, 0}}});
  EXPECT_EQ(all.centroids.at(CentroidKey{c, SpeakerFilter::kAny}), (Vector{0, 0}));
}

// With no examples there is no mean to subtract and no count to divide by. Each step must then
// give an empty result rather than fail or invent scores.
TEST(ExampleBank, EmptyBankAnswersNothing) {
  auto bank = bank_from_examples_empty();
  build_centroids(bank);
  EXPECT_TRUE(bank.mean.empty());
  EXPECT_TRUE(bank.centroids.empty());
  Vector query = hash_embedding("is it down");
  auto centred = centre_query(bank, query);
  EXPECT_TRUE(centred.empty());
  EXPECT_TRUE(score_kinds(bank, centred, Speaker::kThem).empty());
  EXPECT_TRUE(rank_examples(bank, centred).empty());
  EXPECT_FALSE(find_exact(bank, "is it down", Speaker::kThem));
  FakeVectors fake;
  auto built = bank_from_examples({}, fake.model());
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->examples.empty());
}

// The seeds hold no question by me, so a question score for me must use the any centroid at first.
// It switches to the speaker's own centroid once a third such example is added.
TEST(ExampleBank, ScoresFallBackToAnySpeakerUntilThreeExamplesExist) {
  FakeVectors fake;
  auto bank = seed_examples(fake.model());
  ASSERT_TRUE(bank);
  auto query = centre_query(*bank, hash_embedding("can we get a discount"));
  auto scores = score_kinds(*bank, query, Speaker::kMe);
  // One score per kind, in a fixed order: question is at index 0 and none at index 3.
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_EQ(scores[0].first, ExampleKind::kQuestion);
  EXPECT_EQ(scores[0].second, dot(query, bank->centroids.at(CentroidKey{ExampleKind::kQuestion, SpeakerFilter::kAny})));
  EXPECT_EQ(scores[3].second, dot(query, bank->centroids.at(CentroidKey{ExampleKind::kNone, SpeakerFilter::kMe})));

  for (const char* text : {"is it ready", "can I see it"}) {
    ASSERT_TRUE(add_to_bank(*bank, text, ExampleKind::kQuestion, Speaker::kMe, fake.model()));
  }
  EXPECT_FALSE(bank->centroids.contains(CentroidKey{ExampleKind::kQuestion, SpeakerFilter::kMe}));  // only two
  ASSERT_TRUE(add_to_bank(*bank, "who owns it", ExampleKind::kQuestion, Speaker::kMe, fake.model()));
  // Taken after the last add_to_bank, because adding an example rebuilds the centroids.
  const Vector& own = bank->centroids.at(CentroidKey{ExampleKind::kQuestion, SpeakerFilter::kMe});
  // The query is centred again because the added examples have moved the mean; the earlier centred
  // query belongs to the old one.
  query = centre_query(*bank, hash_embedding("can we get a discount"));
  EXPECT_EQ(score_kinds(*bank, query, Speaker::kMe)[0].second, dot(query, own));
}

TEST(ExampleBank, AddingReplacesTheSameTextAndSpeakerOnly) {
  FakeVectors fake;
  auto bank = seed_examples(fake.model());
  ASSERT_TRUE(bank);
  // Index 601 is the entry right after "good morning". It is copied before the change, since
  // removing index 600 shifts it down by one.
  const std::string line_602 = bank->examples[601].text;
  ASSERT_TRUE(add_to_bank(*bank, "good morning", ExampleKind::kClaim, Speaker::kThem, fake.model()));
  ASSERT_EQ(bank->examples.size(), 800u);
  EXPECT_EQ(bank->examples[600].text, line_602);  // later entries moved up
  EXPECT_EQ(bank->examples.back(), ex("good morning", Speaker::kThem, ExampleKind::kClaim));
  EXPECT_EQ(bank->vectors.size(), 800u);
  EXPECT_EQ(bank->centred.size(), 800u);

  // Neither of these replaces anything: the first differs in speaker, the second in letter case.
  // They land at indices 800 and 801.
  ASSERT_TRUE(add_to_bank(*bank, "good morning", ExampleKind::kNone, Speaker::kMe, fake.model()));
  ASSERT_TRUE(add_to_bank(*bank, "Good Morning", ExampleKind::kPromise, Speaker::kThem, fake.model()));
  EXPECT_EQ(bank->examples.size(), 802u);
  // Lookup ignores case although replacement does not. Both 799 ("good morning") and 801 ("Good
  // Morning") match for them, and the earlier index is returned.
  EXPECT_EQ(find_exact(*bank, "GOOD MORNING", Speaker::kThem), std::optional<std::size_t>(799));
  EXPECT_EQ(find_exact(*bank, "good morning", Speaker::kMe), std::optional<std::size_t>(800));
  EXPECT_FALSE(find_exact(*bank, "good morning!", Speaker::kMe));

  // A failed embedding must leave the list of examples as it was.
  auto before = bank->examples;
  fake.failing = true;
  auto failed = add_to_bank(*bank, "new sentence", ExampleKind::kClaim, Speaker::kThem, fake.model());
  ASSERT_FALSE(failed);
  EXPECT_EQ(bank->examples, before);
}

// The mean is 1/3 in each component, so the query becomes about (-0.33, -0.13, 0.67) before
// scaling. Its products with the centred c, b and a are in the ratio 0.6, -0.2, -0.4, hence the
// order 2, 1, 0. The results are indices into the bank, best first.
TEST(ExampleBank, RankingOrdersByCentredSimilarity) {
  auto q = ExampleKind::kQuestion;
  auto bank = bank_of({{ex("a", Speaker::kThem, q), {1, 0, 0}},
                       {ex("b", Speaker::kThem, q), {0, 1, 0}},
                       {ex("c", Speaker::kThem, q), {0, 0, 1}}});
  auto query = centre_query(bank, {0, 0.2f, 1});
  EXPECT_EQ(rank_examples(bank, query), (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(centre_query(bank, {1, 1}).size(), 2u);  // over the shorter length
}

// Unknown words in a stored row are softened: a speaker other than exactly "me" reads as them, and
// an unknown kind as none. A column that is not text is still an error, and a number is not
// converted.
TEST(ExampleBank, RowsAreReadLeniently) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  struct Case {
    const char* select;
    const char* outcome;
  };
  const Case cases[] = {
      {"SELECT 'hi', 'me', 'question'", "hi/me/question"},
      {"SELECT 'hi', 'Me', 'ticket'", "hi/them/none"},
      {"SELECT 'hi', 'system', 'promise'", "hi/them/promise"},
      {"SELECT NULL, 'me', 'claim'", "examples: column 0 is not text"},
      {"SELECT 'hi', 1, 'claim'", "examples: column 1 is not text"},
  };
  for (const auto& c : cases) {
    auto stmt = db->prepare(c.select);
    ASSERT_TRUE(stmt && stmt->step());
    auto e = example_from_row(*stmt);
    std::string outcome =
        e ? e->text + "/" + std::string(speaker_name(e->speaker)) + "/" + std::string(example_kind_name(e->kind))
          : e.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.select;
  }
}

Db timeline_with_examples() {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(
      db->exec("CREATE TABLE examples (id INTEGER PRIMARY KEY, text TEXT NOT NULL, speaker TEXT NOT NULL, "
               "kind TEXT NOT NULL, added_at TEXT NOT NULL)"));
  // An in-memory SQLite database lasts only as long as its connection, so the open handle itself
  // is moved out to the caller.
  return std::move(*db);
}

// Rows are replayed by added_at, not by id: the claim "is it down" is inserted second but dated
// first. The question dated 3 January then replaces it and moves to the end.
TEST(ExampleBank, OpeningReplaysStoredCorrectionsInOrder) {
  FakeVectors fake;
  Db db = timeline_with_examples();
  ASSERT_TRUE(
      db.exec("INSERT INTO examples (text, speaker, kind, added_at) VALUES "
              "('good morning', 'them', 'claim', '2024-01-02 10:00:00'),"
              "('is it down', 'them', 'claim', '2024-01-01 10:00:00'),"
              "('is it down', 'them', 'question', '2024-01-03 10:00:00'),"
              "('oh really', 'me', 'promise', '2024-01-04 10:00:00')"));
  auto bank = open_bank(db, fake.model(), no_kept_file());
  ASSERT_TRUE(bank) << bank.error().message;
  // One call for the seeds plus four rows, including the claim that a later row replaces.
  EXPECT_EQ(fake.calls, 5);  // the seeds in one call, then one per stored row
  // Only "is it down" is new to the seeds. "good morning" by them and "oh really" by me each
  // replace a seed, so 800 grows by one.
  ASSERT_EQ(bank->examples.size(), 801u);
  std::vector<Example> tail(bank->examples.end() - 3, bank->examples.end());
  EXPECT_EQ(tail, (std::vector<Example>{ex("good morning", Speaker::kThem, ExampleKind::kClaim),
                                        ex("is it down", Speaker::kThem, ExampleKind::kQuestion),
                                        ex("oh really", Speaker::kMe, ExampleKind::kPromise)}));

  // The same bank as one add_to_bank per row.
  auto one_by_one = seed_examples(fake.model());
  // Listed in date order, as the replay sees them. Exact equality below holds only if both paths
  // run the same float arithmetic in the same order.
  for (auto [text, kind, speaker] : {std::tuple{"is it down", ExampleKind::kClaim, Speaker::kThem},
                                     {"good morning", ExampleKind::kClaim, Speaker::kThem},
                                     {"is it down", ExampleKind::kQuestion, Speaker::kThem},
                                     {"oh really", ExampleKind::kPromise, Speaker::kMe}})
    ASSERT_TRUE(add_to_bank(*one_by_one, text, kind, speaker, fake.model()));
  EXPECT_EQ(one_by_one->examples, bank->examples);
  EXPECT_EQ(one_by_one->centred, bank->centred);
  EXPECT_EQ(one_by_one->centroids, bank->centroids);

  // SQLite keeps a blob as a blob even in a TEXT column, so this row passes the insert and fails
  // on reading. One such row fails the whole opening.
  ASSERT_TRUE(db.exec("INSERT INTO examples (text, speaker, kind, added_at) VALUES (x'00', 'me', 'none', 'z')"));
  auto broken = open_bank(db, fake.model(), no_kept_file());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "examples: column 0 is not text");
}

// The bank changes first and the table second, so a failed embedding leaves no row behind; the
// stored list further down would show a third row otherwise.
TEST(ExampleBank, AddExampleWritesTheTableOnlyAfterTheBankChanged) {
  FakeVectors fake;
  Guarded<ExampleBank> bank(bank_from_examples_empty());
  Guarded<Db> timeline(timeline_with_examples());
  fake.failing = true;
  EXPECT_FALSE(add_example(bank, timeline, fake.model(), "is it down", ExampleKind::kQuestion, Speaker::kThem));
  EXPECT_TRUE(bank.lock_anyway()->examples.empty());
  fake.failing = false;
  ASSERT_TRUE(add_example(bank, timeline, fake.model(), "is it down", ExampleKind::kQuestion, Speaker::kThem));
  ASSERT_TRUE(add_example(bank, timeline, fake.model(), "is it down", ExampleKind::kClaim, Speaker::kThem));
  EXPECT_EQ(bank.lock_anyway()->examples,
            (std::vector<Example>{ex("is it down", Speaker::kThem, ExampleKind::kClaim)}));
  // The table keeps both corrections, while the bank holds only the latest. Replaying them in
  // order reaches the same state.
  auto rows = timeline.lock_anyway()->prepare("SELECT text || '/' || speaker || '/' || kind FROM examples ORDER BY id");
  ASSERT_TRUE(rows);
  // The rows are read to the end, which matters for the later DROP TABLE: SQLite refuses to drop a
  // table while a statement is still reading.
  std::vector<std::string> stored;
  while (*rows->step()) stored.push_back(rows->text(0));
  EXPECT_EQ(stored, (std::vector<std::string>{"is it down/them/question", "is it down/them/claim"}));

  // A failing insert is reported; the bank keeps the example.
  ASSERT_TRUE(timeline.lock_anyway()->exec("DROP TABLE examples"));
  auto failed = add_example(bank, timeline, fake.model(), "new one", ExampleKind::kNone, Speaker::kMe);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("no such table"), std::string::npos) << failed.error().message;
  // The replaced "is it down" and "new one", whose row could not be written.
  EXPECT_EQ(bank.lock_anyway()->examples.size(), 2u);
}

// A value may be a plain string or an object with a single key whose value is null. Another string
// is named in the error; an object with a non-null value or two keys gets the general message.
TEST(ExampleBank, KindsAndSpeakersAreReadFromCommandArguments) {
  struct Case {
    Json value;
    const char* outcome;
  };
  const Case cases[] = {
      {"question", "question"},
      {Json{{"promise", nullptr}}, "promise"},
      {"none", "none"},
      {"doc", "unknown variant `doc`, expected one of `question`, `claim`, `promise`, `none`"},
      {Json{{"claim", 1}}, "unknown variant, expected one of `question`, `claim`, `promise`, `none`"},
      {Json{{"claim", nullptr}, {"none", nullptr}},
       "unknown variant, expected one of `question`, `claim`, `promise`, `none`"},
  };
  for (const auto& c : cases) {
    auto kind = parse_example_kind(c.value);
    EXPECT_EQ(kind ? std::string(example_kind_name(*kind)) : kind.error().message, c.outcome) << c.value.dump();
  }
  EXPECT_EQ(parse_speaker(Json{{"me", nullptr}}), Speaker::kMe);
  EXPECT_EQ(parse_speaker("them"), Speaker::kThem);
  // Case matters here and a mismatch is an error, unlike a stored row, where "Me" quietly reads as
  // them.
  EXPECT_FALSE(parse_speaker("Me"));
}

}  // namespace
}  // namespace korvel
