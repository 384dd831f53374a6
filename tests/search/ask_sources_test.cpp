/*
 * Runs the ask_sources command against a real index whose chunks and vectors the tests insert
 * themselves, with the question's vector scripted. A search ranks chunks once by vector and once
 * by full text, adds a reciprocal-rank term from each ranking, divides by the best sum and rereads
 * each hit's text from its file. A chunk therefore needs its file on disk as well if its text is
 * to be checked. Further tests call the term splitting, the SQL and the rereading directly, and
 * the last two compare the ranking of repeated words with bm25 and watch the index lock during
 * embedding.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/ask_sources.h"
#include "base/fts_rank.h"
#include "search/search_fixture.h"
#include "sources/csv_chunker.h"
#include "support/eventually.h"
#include "support/pdf_writer.h"

namespace korvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The reciprocal-rank term of a 0-based position, as the search computes it.
float term(int position) { return 1.0f / ((static_cast<float>(position) + 60.0f) + 1.0f); }

class AskSourcesTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // The last part of this path is the folder's display name, which a later test passes as a
    // project.
    root_ = dir_.path() / "notes";
    add_root(root_);
  }

  // Hits show text reread from disk, so the content written here decides what a search returns.
  // The path is handed back for use in add_chunk.
  std::filesystem::path file(const std::string& name, const std::string& content) {
    write_file(root_ / name, content);
    return root_ / name;
  }

  // Four chunks whose vectors lie on axes 0..3, and eight that only the
  // full-text index holds, so that bm25 tells the rows apart.
  void four_chunks() {
    // Each vector has its weight on one axis of its own, so the number a test puts at query[0]
    // directly sets how a scores, query[1] how b scores, and so on.
    a_ = add_chunk(root_, file("a.txt", "alpha notes\n"), 0, 1, "alpha notes", axis_vector(0));
    b_ = add_chunk(root_, file("b.txt", "beta notes\n"), 0, 1, "beta notes", axis_vector(1));
    // The short text with the identifier twice beats the long one with a single mention, so bm25
    // puts c before d.
    c_ = add_chunk(root_, file("c.txt", "parse_csv_rows parse_csv_rows\n"), 0, 1, "parse_csv_rows parse_csv_rows",
                   axis_vector(2));
    d_ = add_chunk(root_, file("d.txt", "one mention of parse_csv_rows among many other words in here\n"), 0, 1,
                   "one mention of parse_csv_rows among many other words in here", axis_vector(3));
    // With a to d alone the identifier would be in 2 of 4 rows, and the FTS5 word weight ln((4 - 2
    // + 0.5) / (2 + 0.5)) would be 0. With 12 rows it is ln(10.5 / 2.5), about 1.44, so the rows
    // get clearly different scores.
    for (int i = 0; i < 8; ++i) {
      std::string text = "filler line number " + std::to_string(i);
      add_chunk(root_, file("filler" + std::to_string(i) + ".txt", text + "\n"), 0, 1, text);
    }
  }

  // Answers the hits as an array. A failed call answers a text instead, so tests check is_array()
  // or read the message.
  Json ask(Json args) { return call_command("ask_sources", std::move(args)); }

  std::filesystem::path root_;
  std::int64_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

TEST_F(AskSourcesTest, FusesBothRankingsWithExactScores) {
  four_chunks();
  // Vector order a, b, c, d (weights 4, 3, 2, 1); full-text order c, d.
  Vector query(kVectorLength, 0.0f);
  query[0] = 0.4f, query[1] = 0.3f, query[2] = 0.2f, query[3] = 0.1f;
  script_query("parse_csv_rows", query);

  Json hits = ask({{"query", "parse_csv_rows"}, {"k", 8}});
  ASSERT_TRUE(hits.is_array()) << hits;
  EXPECT_THAT(values_of(hits, "id"),
              ElementsAre("local:" + (root_ / "c.txt").string() + ":0", "local:" + (root_ / "d.txt").string() + ":0",
                          "local:" + (root_ / "a.txt").string() + ":0", "local:" + (root_ / "b.txt").string() + ":0"));
  // Position 2 by vector and 0 by words gives c 1/63 + 1/61, about 0.03227; d gets 1/64 + 1/62,
  // about 0.03175. The sums are built in the search's own order, vector term first, because float
  // rounding depends on it and the comparison below is exact.
  const float c = (0.0f + term(2)) + term(0);
  const float d = (0.0f + term(3)) + term(1);
  // a and b appear in the vector ranking only: 1/61 and 1/62, about half of c's sum.
  const float a = 0.0f + term(0);
  const float b = 0.0f + term(1);
  std::vector<double> scores;
  for (const auto& hit : hits) scores.push_back(hit.at("score").get<double>());
  // Scores are shares of the best sum, so the first hit has exactly 1.0; the others are about
  // 0.984, 0.508 and 0.500.
  EXPECT_THAT(scores,
              ElementsAre(1.0, static_cast<double>(d / c), static_cast<double>(a / c), static_cast<double>(b / c)));
  EXPECT_EQ(dump_json(hits[0]), R"({"id":"local:)" + (root_ / "c.txt").string() +
                                    R"(:0","keys":["c.txt"],"score":1.0,"source":{"kind":"local","ref":")" +
                                    (root_ / "c.txt").string() +
                                    R"(","title":"c.txt"},"text":"parse_csv_rows parse_csv_rows"})");
  // The question is embedded once, with the query prefix in front.
  EXPECT_THAT(asked(), ElementsAre(std::string(kQueryPrefix) + "parse_csv_rows"));
}

TEST_F(AskSourcesTest, AnExactIdentifierIsFoundByTheFullTextRanking) {
  four_chunks();
  // The question's vector points at a and b; only the words find c.
  Vector query(kVectorLength, 0.0f);
  // c scores 0 by vector but still ranks behind a and b there, and it leads the full-text ranking.
  // Its two terms together beat a's single 1/61, so it wins even with k = 1.
  query[0] = 0.7f, query[1] = 0.7f;
  script_query("where is parse_csv_rows defined", query);
  Json hits = ask({{"query", "where is parse_csv_rows defined"}, {"k", 1}});
  EXPECT_THAT(values_of(hits, "text"), ElementsAre("parse_csv_rows parse_csv_rows"));
}

TEST_F(AskSourcesTest, AMeaningWithoutSharedWordsIsFoundByTheVectorRanking) {
  four_chunks();
  auto settle = add_chunk(root_, file("money.txt", "Invoices are settled on the first Monday.\n"), 0, 1,
                          "Invoices are settled on the first Monday.", axis_vector(7));
  // Only the new chunk has weight on axis 7, so it alone gets a vector score above zero.
  script_query("when do we pay the bills", axis_vector(7, 0.9f));
  Json hits = ask({{"query", "when do we pay the bills"}, {"k", 2}});
  // Chunks with a vector score of zero stay in the ranking, which is why a second hit is there to
  // fill k = 2.
  ASSERT_EQ(hits.size(), 2u) << hits;
  EXPECT_EQ(hits[0].at("text"), "Invoices are settled on the first Monday.");
  EXPECT_EQ(hits[0].at("score"), 1.0);
  EXPECT_GT(settle, 0);
}

TEST_F(AskSourcesTest, ShorterAnswersArePrefixesOfLongerOnes) {
  four_chunks();
  // A zero query vector ties every vector score (table order decides), and
  // chunks ranked first by one leg only tie on their fused score.
  for (int i = 0; i < 6; ++i) {
    std::string text = "tie breaker " + std::to_string(i);
    add_chunk(root_, file("tie" + std::to_string(i) + ".txt", text + "\n"), 0, 1, text, axis_vector(10 + i));
  }
  Json all = ask({{"query", "parse_csv_rows tie"}, {"k", 60}});
  ASSERT_TRUE(all.is_array()) << all;
  // The four chunks and the six ties are the ten that have a vector; each of them is expected in
  // the full answer.
  ASSERT_GE(all.size(), 10u);
  auto ids = values_of(all, "id");
  // Cutting at k must not change the order. If equal scores were ordered differently from one
  // search to the next, or by how many hits are wanted, some k would give a list that is not the
  // start of the full one.
  for (int k = 1; k <= static_cast<int>(all.size()); ++k) {
    auto some = values_of(ask({{"query", "parse_csv_rows tie"}, {"k", k}}), "id");
    EXPECT_EQ(some, std::vector<std::string>(ids.begin(), ids.begin() + k)) << "k = " << k;
  }
  EXPECT_EQ(values_of(ask({{"query", "parse_csv_rows tie"}}), "id").size(), 6u);  // k absent: 6
}

TEST_F(AskSourcesTest, AtMostSixtyHitsWhateverK) {
  // The words favour chunks 0..29, the vectors chunks 69..40: 60 distinct.
  Vector query(kVectorLength, 0.0f);
  for (int i = 0; i < 70; ++i) {
    std::string text =
        i < 30 ? "shared shared shared " + std::to_string(i) : "shared once among other words " + std::to_string(i);
    add_chunk(root_, file("many" + std::to_string(i) + ".txt", text + "\n"), 0, 1, text,
              axis_vector(static_cast<std::size_t>(i)));
    // The weight grows with i, so chunk 69 leads the vector ranking and chunk 40 is its thirtieth.
    // Each ranking gives its best 30, the two sets do not overlap, and k = 100 cannot bring more
    // than 30 + 30.
    query[static_cast<std::size_t>(i)] = static_cast<float>(i + 1) / 100.0f;
  }
  script_query("shared", query);
  EXPECT_EQ(ask({{"query", "shared"}, {"k", 100}}).size(), 60u);
}

TEST_F(AskSourcesTest, KZeroOrAnUnknownProjectAnswerNothingWithoutEmbedding) {
  four_chunks();
  EXPECT_EQ(ask({{"query", "notes"}, {"k", 0}}), Json::array());
  EXPECT_EQ(ask({{"query", "notes"}, {"project", "nowhere"}}), Json::array());
  // Both answers are known to be empty before the model is needed, so the question must not have
  // been embedded.
  EXPECT_TRUE(asked().empty());
}

TEST_F(AskSourcesTest, AProjectNamesFoldersByPathOrSharedDisplayName) {
  auto other = dir_.path() / "elsewhere" / "notes";  // the same display name
  auto third = dir_.path() / "third";
  add_root(other);
  add_root(third);
  write_file(other / "x.txt", "widget here\n");
  write_file(third / "y.txt", "widget there\n");
  add_chunk(root_, file("w.txt", "widget at home\n"), 0, 1, "widget at home", axis_vector(1));
  add_chunk(other, other / "x.txt", 0, 1, "widget here", axis_vector(2));
  add_chunk(third, third / "y.txt", 0, 1, "widget there", axis_vector(3));
  // Without these, "widget" would be in every row and carry no useful weight in bm25; now it is in
  // 3 of 9. They have no vector and do not contain the word, so they cannot become hits.
  for (int i = 0; i < 6; ++i) add_chunk(third, third / ("f" + std::to_string(i)), 0, 1, "padding " + std::to_string(i));

  auto texts = values_of(ask({{"query", "widget"}, {"project", "notes"}}), "text");
  // Only which folders were searched matters here, not the ranking, so the order is taken out.
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("widget at home", "widget here"));
  EXPECT_THAT(values_of(ask({{"query", "widget"}, {"project", third.string()}}), "text"), ElementsAre("widget there"));
}

// The hits' files are read side by side: each hit keeps its own file's text,
// in rank order, and the search leaves no statement of the index open.
TEST_F(AskSourcesTest, EveryHitCarriesItsOwnFilesTextAndNoStatementStaysOpen) {
  four_chunks();
  for (int i = 0; i < 20; ++i) {
    std::string text = "shared word " + std::to_string(i);
    add_chunk(root_, file("many" + std::to_string(i) + ".txt", "first line\n" + text + "\n"), 2, 2, text,
              axis_vector(10 + i));
  }
  Json hits = ask({{"query", "shared word"}, {"k", 60}});
  ASSERT_TRUE(hits.is_array()) << hits;
  ASSERT_GE(hits.size(), 20u);
  for (const auto& hit : hits) {
    const std::string title = hit.at("source").at("title").get<std::string>();
    const std::string text = hit.at("text").get<std::string>();
    if (title.starts_with("many")) {
      // Takes the number out of the title by dropping "many" and ".txt", four characters each:
      // "many12.txt" has 10, so 2 are kept, "12".
      EXPECT_EQ(text, "shared word " + title.substr(4, title.size() - 8)) << title;
    } else {
      EXPECT_NE(text, "") << title;
      EXPECT_EQ(text.find("shared word"), std::string::npos) << title;
    }
  }
  // A statement counts as busy once it was stepped and neither ran to its end nor was reset, and
  // it can then keep a read transaction open. The walk goes over every statement of the
  // connection, so the lock is held for all of it.
  auto index = store_->index.lock();
  ASSERT_TRUE(index);
  for (sqlite3_stmt* stmt = sqlite3_next_stmt((*index)->db.raw(), nullptr); stmt;
       stmt = sqlite3_next_stmt((*index)->db.raw(), stmt)) {
    EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << sqlite3_sql(stmt);
  }
}

TEST_F(AskSourcesTest, AChunkDeletedSinceItsVectorWasLoadedIsSkipped) {
  four_chunks();
  // The question's vector equals that of a, which would therefore come first if its row were still
  // there.
  script_query("notes", axis_vector(0));
  index_exec("DELETE FROM chunks WHERE rowid = " + std::to_string(a_));
  auto texts = values_of(ask({{"query", "notes"}, {"k", 60}}), "text");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "alpha notes"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "beta notes"), 1);
}

TEST_F(AskSourcesTest, WithoutAnyVectorTheModelIsNotWokenAndWordsAnswer) {
  add_chunk(root_, file("code.rs", "fn parse_rows() {}\n"), 1, 1, "fn parse_rows() {}");
  for (int i = 0; i < 4; ++i)
    add_chunk(root_, file("p" + std::to_string(i), "x\n"), 1, 1, "other " + std::to_string(i));
  // The embedder would fail if it were called. Words still answer because no chunk has a vector,
  // so there is nothing to compare a question's vector with.
  fail_embedding("embedding model: not available");
  EXPECT_THAT(values_of(ask({{"query", "parse_rows"}}), "text"), ElementsAre("fn parse_rows() {}"));
  EXPECT_TRUE(asked().empty());
}

TEST_F(AskSourcesTest, AFailedQueryEmbeddingIsAnsweredAndLogged) {
  four_chunks();
  fail_embedding("embedding model: the runner failed");
  // Here vectors exist, so a failed embedding ends the search with its error. It does not fall
  // back to the full-text ranking, although "notes" would match there.
  EXPECT_EQ(ask({{"query", "notes"}}), Json("error: embedding model: the runner failed"));
  EXPECT_THAT(
      read_file(dir_.path() / "launch.log"),
      HasSubstr("search: the question could not be embedded, no answer given: embedding model: the runner failed"));
}

TEST_F(AskSourcesTest, BadArgumentsAreRefusedBeforeTheBody) {
  // k must be a whole number and not negative, though 0 is accepted, as the test above shows. The
  // message names the argument at fault.
  EXPECT_THAT(ask({{"k", 1}}).get<std::string>(), HasSubstr("invalid args `query`"));
  EXPECT_THAT(ask({{"query", "x"}, {"k", -1}}).get<std::string>(), HasSubstr("invalid args `k`"));
  EXPECT_THAT(ask({{"query", "x"}, {"k", 1.5}}).get<std::string>(), HasSubstr("invalid args `k`"));
  EXPECT_THAT(ask({{"query", "x"}, {"project", 3}}).get<std::string>(), HasSubstr("invalid args `project`"));
}

// Terms are lowered and split at everything that is not a letter or digit, the underscore
// included. Terms of one byte are dropped: "don't" leaves "don" but not "t", while "é" stays
// because its length is counted in bytes.
TEST(QueryTerms, SplitsLowersAndQuotes) {
  EXPECT_THAT(query_terms("How does Foo_bar parse CSV-files?"),
              ElementsAre("how", "does", "foo", "bar", "parse", "csv", "files"));
  EXPECT_EQ(source_match_text("How does Foo_bar parse CSV-files?"),
            R"("how" OR "does" OR "foo" OR "bar" OR "parse" OR "csv" OR "files")");
  // With no usable term left, the result is one empty phrase rather than an empty text.
  // fts_match_expression itself gives an empty text for an empty list and keeps short words as
  // they are.
  EXPECT_EQ(source_match_text("a b c 1"), R"("")");
  EXPECT_THAT(query_terms("ÉCOLE don't é x2"), ElementsAre("école", "don", "é", "x2"));  // é is 2 bytes
  EXPECT_EQ(fts_match_expression({}, " OR "), "");
  EXPECT_EQ(fts_match_expression({"a", "b"}, " AND "), R"("a" AND "b")");
}

// Hits in the same file share one reading of it: a PDF with three hit pages
// starts the extracting helper once per search, and each hit still shows its
// own page or lines.
TEST_F(AskSourcesTest, AFileWithSeveralHitsIsReadOnceForThem) {
  const auto starts = dir_.path() / "helper-starts";
  const auto helper = dir_.path() / "counting-helper.sh";
  // Notes each start in a file, then hands over to the real helper with the same arguments, so the
  // pages are really extracted.
  write_file(helper, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec '" + KORVEL_BIN_DIR +
                         "/korvel-pdf-text' \"$@\"\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  set_pdf_helper_for_tests(helper);
  const auto pdf = file(
      "manual.pdf", pdf_document({"BT /F1 12 Tf 72 700 Td (page one) Tj ET", "BT /F1 12 Tf 72 700 Td (page two) Tj ET",
                                  "BT /F1 12 Tf 72 700 Td (page three) Tj ET"}));
  const auto notes = file("notes.txt", "first line\nsecond line\nthird line\n");
  for (std::uint32_t page = 1; page <= 3; ++page)
    add_chunk(root_, pdf, page, page, "manual page", axis_vector(0, 1.0f - 0.1f * static_cast<float>(page)));
  add_chunk(root_, notes, 1, 1, "notes", axis_vector(0, 0.5f));
  add_chunk(root_, notes, 3, 3, "notes", axis_vector(0, 0.4f));
  script_query("manual", axis_vector(0));

  Json hits = ask({{"query", "manual"}, {"k", 5}});
  EXPECT_THAT(values_of(hits, "text"), ElementsAre("page one", "page two", "page three", "first line", "third line"))
      << hits;
  // One line means one start for three hit pages.
  EXPECT_EQ(read_file(starts), "started\n");
}

TEST_F(AskSourcesTest, TheFullTextLegUsesTheIndexWithoutATemporarySort) {
  // The SQL depends on how many folders narrow the search, so it is checked without any and with
  // two.
  for (std::size_t roots : {0u, 2u}) {
    auto index = store_->index.lock();
    std::vector<std::string> plan;
    // Column 3 of each plan row is the readable detail. "TEMP B-TREE" there would mean that SQLite
    // collects and sorts the matches itself instead of taking them in the order the full-text
    // index delivers.
    auto stmt = (*index)->db.prepare("EXPLAIN QUERY PLAN " + full_text_sql(roots));
    ASSERT_TRUE(stmt) << stmt.error().message;
    while (stmt->step().value_or(false)) plan.push_back(stmt->text(3));
    std::string all;
    for (const auto& row : plan) all += row + "\n";
    EXPECT_THAT(all, HasSubstr("VIRTUAL TABLE INDEX")) << all;
    EXPECT_THAT(all, ::testing::Not(HasSubstr("TEMP B-TREE"))) << all;
  }
}

class ChunkTextTest : public SearchTest {};

TEST_F(ChunkTextTest, RereadsTheLinesPagesAndRowsOfAHit) {
  auto dir = dir_.path();
  std::string ten;
  // The file uses CRLF line ends, while the expected texts are joined by a plain line feed: the
  // carriage return must not reach a hit.
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
  write_file(dir / "ten.txt", ten);
  std::string all_ten;
  for (int i = 1; i <= 10; ++i) all_ten += (i > 1 ? "\nline " : "line ") + std::to_string(i);
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "é";
  write_file(dir / "wide.md", "  " + wide + "  \n");
  // The upper-case extension must still be treated as CSV.
  write_file(dir / "table.CSV", "name,city\nAda,London\nLin,Paris\n");
  write_file(dir / "doc.pdf",
             pdf_document({"BT /F1 12 Tf 72 700 Td (first page) Tj ET", "BT /F1 12 Tf 72 700 Td (second page) Tj ET"}));
  write_file(dir / "bad.txt", "ok\n\xff\xfe\n");
  write_file(dir / ".drafts" / "plan.md", "a hidden plan\n");
  // Opening a pipe for reading normally blocks until someone writes, so a reread that did not
  // check the kind of file would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // The range of a CSV hit has to match a chunk that the chunker still produces. The expected
  // range and text are therefore taken from the chunker itself, and the size is checked before
  // csv[0] is used.
  auto csv = chunk_csv(read_file(dir / "table.CSV"));
  ASSERT_EQ(csv.size(), 1u);

  struct Case {
    std::string name;
    // Without a start, a text file gives all its lines and a PDF its first page.
    std::optional<std::uint32_t> start, end;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"ten.txt", 7, 8, "line 7\nline 8"},  // both lines of an inclusive range
      {"ten.txt", 7, 7, "line 7"},
      {"ten.txt", 9, 3, "line 9"},          // an end before the start: one line
      {"ten.txt", 0, 2, "line 1\nline 2"},  // the first section starts at 0
      {"ten.txt", std::nullopt, std::nullopt, all_ten},
      {"ten.txt", 10, std::nullopt, "line 10"},
      {"ten.txt", 11, 12, ""},                 // past the end
      {"wide.md", 1, 1, wide.substr(0, 800)},  // 400 characters of 2 bytes, trimmed first
      {"table.CSV", csv[0].line_start, csv[0].line_end, csv[0].text},
      {"table.CSV", 1, 99, ""},  // no chunk has these lines any more
      {"doc.pdf", 2, 2, "second page"},
      {"doc.pdf", std::nullopt, std::nullopt, "first page"},
      {"doc.pdf", 3, 3, ""},
      {"bad.txt", 1, 2, "ok\n\xef\xbf\xbd\xef\xbf\xbd"},  // decoded as indexed: invalid bytes replaced
      {".drafts/plan.md", 1, 1, "a hidden plan"},         // indexed inside its folder: shown
      {"missing.txt", 1, 1, ""},
      {"pipe.txt", 1, 1, ""},  // never waits for a writer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_text((dir / c.name).string(), c.start, c.end, {dir.string()}), c.expected)
        << c.name << " " << c.start.value_or(0);
  }
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// A question whose words repeat is searched with each word once and ranked
// as asked: every row's score is, to the last bit, what SQLite's bm25 gives
// for the question with its repeats, and the search answers in that order.
TEST_F(SearchTest, RepeatedWordsRankExactlyAsAsked) {
  const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron"};
  // A fixed seed gives the same texts and questions on every run, so a failure can be repeated.
  std::mt19937 rng(34);
  auto root = dir_.path() / "words";
  add_root(root);
  std::map<std::string, std::int64_t> chunk_of;  // file path -> chunk
  for (int i = 0; i < 80; ++i) {
    std::string text;
    // Texts have 1 to 5 words out of 8, so words repeat within rows and row lengths differ, and
    // both enter into bm25.
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) text += words[rng() % words.size()] + " ";
    auto path = root / ("f" + std::to_string(i) + ".txt");
    write_file(path, text + "\n");
    chunk_of[path.string()] = add_chunk(root, path, 1, 1, text);
  }
  // Runs a query and answers "<rowid> <score>" per row. The score is printed as a hexadecimal
  // float, which loses nothing, so equal texts mean equal scores to the last bit. It takes the
  // index lock itself.
  auto scored = [&](const std::string& sql, const std::vector<std::string>& binds) {
    auto index = store_->index.lock();
    std::vector<std::string> rows;
    auto stmt = (*index)->db.prepare(sql);
    if (!stmt) return std::vector<std::string>{"error: " + stmt.error().message};
    for (std::size_t i = 0; i < binds.size(); ++i) stmt->bind(static_cast<int>(i + 1), binds[i]);
    while (stmt->step().value_or(false)) {
      rows.push_back(std::to_string(stmt->int64(0)) + " " + fmt::format("{:a}", stmt->real(1)));  // every bit
    }
    return rows;
  };
  {
    // The braces give the lock back before `scored` and the searches take it. The ranking function
    // has to be registered on this connection before a query can name it.
    auto index = store_->index.lock();
    ASSERT_TRUE(register_repeat_rank((*index)->db));
  }
  for (int q = 0; q < 40; ++q) {
    std::vector<std::string> asked;
    // Even questions draw from the first three words and odd ones from the next three. With 2 to
    // 11 words asked, any question of more than three is sure to repeat one.
    for (int n = 2 + static_cast<int>(rng() % 10); n > 0; --n) asked.push_back(words[rng() % 3 + (q % 2) * 3]);
    std::string question;
    for (const auto& w : asked) question += w + " ";
    SCOPED_TRACE(question);
    const RankedTerms terms = ranked_terms(asked);
    // The reference: plain bm25 over the question with its repeats left in. Rows with equal scores
    // are ordered by rowid in both queries, so ties cannot make the lists differ.
    auto model = scored("SELECT rowid, bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY 2, 1",
                        {fts_match_expression(asked, " OR ")});
    // Each word is matched once, and the repeats go into the ranking function instead, which FTS5
    // lets a query choose through "rank MATCH".
    auto ours = scored("SELECT rowid, rank FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rank MATCH ?2 ORDER BY 2, 1",
                       {fts_match_expression(terms.distinct, " OR "), repeat_rank(terms)});
    // Two empty lists would be equal too, so a question that matches nothing must not pass as a
    // success.
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(ours, model);

    // The 30 best as the search orders them, over every folder or (every
    // other question) narrowed to the folder as a project.
    const bool narrowed = q % 2 == 1;
    std::vector<std::string> expected;
    {
      auto index = store_->index.lock();
      auto stmt = (*index)->db.prepare(full_text_sql(narrowed ? 1 : 0));
      stmt->bind(1, fts_match_expression(asked, " OR "));
      if (narrowed) stmt->bind(2, root.string());
      while (stmt->step().value_or(false)) expected.push_back(std::to_string(stmt->int64(0)));
    }
    // None of these chunks has a vector, so the full-text ranking alone decides the order, and k =
    // 100 is large enough not to cut it.
    Json args = {{"query", question}, {"k", 100}};
    if (narrowed) args["project"] = root.string();
    std::vector<std::string> got;
    for (const auto& id : values_of(call_command("ask_sources", args), "id")) {
      // An id reads "local:<path>:<number>". The 6 skips "local:", and the last colon ends the
      // path: in "local:/w/f3.txt:1" it stands at 15, so 15 - 6 = 9 characters remain,
      // "/w/f3.txt". An unknown path would give chunk 0 and fail the comparison.
      got.push_back(std::to_string(chunk_of[id.substr(6, id.rfind(':') - 6)]));
    }
    EXPECT_EQ(got, expected);
  }
}

// Embedding the question, the slow part of a search, happens without the
// index lock: an import or a grep never waits behind it.
TEST_F(SearchTest, TheIndexLockIsFreeWhileTheQuestionIsEmbedded) {
  auto root = dir_.path() / "notes";
  add_root(root);
  write_file(root / "a.txt", "alpha\n");
  add_chunk(root, root / "a.txt", 1, 1, "alpha", axis_vector(0));
  // The two flags carry the conversation between threads: the embedder sets `embedding` once it
  // has begun, and the test sets `release` to let it finish. Both are read and written under mu.
  // The gate is shared so that it lives as long as the embedder that waits on it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool embedding = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  class HeldEmbedder : public TextEmbedder {
   public:
    explicit HeldEmbedder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override {
      std::unique_lock<std::mutex> l(gate_->mu);
      gate_->embedding = true;
      gate_->cv.notify_all();
      // Keeps the search inside the embedding step for as long as the test wants. The wait gives
      // mu back, so the test can look at one flag and set the other.
      gate_->cv.wait(l, [&] { return gate_->release; });
      return std::vector<Vector>(texts.size(), axis_vector(0));
    }

   private:
    std::shared_ptr<Gate> gate_;
  };
  {
    auto index = store_->index.lock();
    (*index)->model = std::make_shared<EmbeddingModel>([gate]() -> Result<std::unique_ptr<TextEmbedder>> {
      return std::unique_ptr<TextEmbedder>(new HeldEmbedder(gate));
    });
  }
  // The search blocks in the embedder, so it needs a thread of its own.
  auto search = std::async(std::launch::async, [this] { return call_command("ask_sources", {{"query", "alpha"}}); });
  {
    std::unique_lock<std::mutex> l(gate->mu);
    // Only from here on is the search known to be embedding; trying the lock earlier would prove
    // nothing.
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(60), [&] { return gate->embedding; }));
  }
  std::atomic<bool> locked{false};
  // Taking the lock in a separate thread lets the test report a held lock instead of hanging on
  // it.
  std::thread importer([&] {
    auto index = store_->index.lock();
    locked = index.has_value();
  });
  // The result is kept and checked only after the embedder is released and the importer joined.
  // Leaving the test with the thread unjoined would end the whole program.
  const bool free = eventually([&] { return locked.load(); });
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  importer.join();
  EXPECT_TRUE(free) << "the index lock was held while the question was embedded";
  // The search held up this way must still finish with its normal answer.
  EXPECT_THAT(values_of(search.get(), "text"), ElementsAre("alpha"));
}

}  // namespace
}  // namespace korvel::testing
