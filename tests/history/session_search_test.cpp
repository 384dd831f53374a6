// search_sessions through the process's command table, over transcripts
// indexed by a refresh of the process's talk index.
#include "history/session_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>
#include <unordered_map>

#include "base/fts_rank.h"
#include "base/query_words.h"
#include "base/text.h"
#include "history/agent_fixtures.h"
#include "app/desktop_part/commands.h"
#include "history/talk_index_test_hooks.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::AgentHome;
using testing::claude_line;
using testing::codex_message;
using testing::codex_meta;
using testing::jsonl;
using testing::write_file;

class SessionSearch : public ::testing::Test {
 protected:
  void SetUp() override { reset_talk_index_for_tests(); }
  void TearDown() override { reset_talk_index_for_tests(); }

  // One Claude Code transcript of user messages, the i-th at day i + 1.
  fs::path transcript(const std::string& name, const std::vector<std::string>& texts, int first_day = 1) {
    std::vector<Json> lines;
    for (size_t i = 0; i < texts.size(); ++i) {
      lines.push_back(
          claude_line("user", "u" + std::to_string(i), ts(first_day + static_cast<int>(i)), work_.string(), texts[i]));
    }
    const fs::path file = agents_.claude() / "p" / (name + ".jsonl");
    write_file(file, jsonl(lines));
    return file;
  }
  static std::string ts(int day) { return fmt::format("2025-05-{:02}T10:00:00Z", day); }

  // Filler rows, so that rare words are rare.
  void filler(int rows) {
    std::vector<std::string> texts;
    for (int i = 0; i < rows; ++i) texts.push_back("filler message number " + std::to_string(i));
    transcript("filler", texts);
  }

  void refresh() { (void)refresh_talk_index(*talk_index()); }

  Json search(const Json& args) {
    auto answer = command_table().call("search_sessions", args).get();
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : Json::array();
  }
  // The texts of the hits, in order.
  std::vector<std::string> texts(const Json& args) {
    std::vector<std::string> out;
    for (const auto& hit : search(args)) out.push_back(hit["text"].get<std::string>());
    return out;
  }

  // The first word of each hit's text, in order (the fixtures below begin
  // every message with a label).
  std::vector<std::string> labels(const Json& args) {
    std::vector<std::string> out;
    for (const auto& text : texts(args)) out.push_back(text.substr(0, text.find(' ')));
    return out;
  }

  // Pages of the index that the talk connection fetched, from its cache or
  // the file, while `run` ran: how much of the index it read.
  static std::int64_t pages_read(const std::function<void()>& run) {
    auto fetched = [](bool reset) {
      auto db = talk_index()->lock();
      std::int64_t pages = 0;
      for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
        int now = 0, high = 0;
        EXPECT_EQ(sqlite3_db_status((*db)->raw(), op, &now, &high, reset ? 1 : 0), SQLITE_OK);
        pages += now;
      }
      return pages;
    };
    (void)fetched(true);
    run();
    return fetched(false);
  }

  // The rows of each word as the vocabulary counts them (0: not there).
  static std::int64_t vocabulary_rows(const std::string& word) {
    auto db = talk_index()->lock();
    auto stmt = (*db)->prepare("SELECT doc FROM talk_vocab WHERE term = ?1");
    stmt->bind(1, word);
    auto row = stmt->step();
    return row && *row ? stmt->int64(0) : 0;
  }

  // The words a question is searched by, worked out from the vocabulary's
  // exact counts: the words in the index; only the rare ones (in at most one
  // row in twenty) when there is one; of more than 64 different ones the 64
  // in the fewest rows, the first met among equals; repeats and order kept.
  // As a question of its own (of at most 64 different words). Words are
  // taken as typed: the questions that use this hold no accents.
  static std::string chosen_words(const std::string& question) {
    std::int64_t rows = 0;
    {
      auto db = talk_index()->lock();
      auto stmt = (*db)->prepare("SELECT coalesce(max(id), 0) FROM rows");
      rows = *stmt->step() ? stmt->int64(0) : 0;
    }
    std::unordered_map<std::string, std::int64_t> docs;
    std::vector<std::string> kept;
    for (const auto& word : query_words(question)) {
      auto [it, fresh] = docs.try_emplace(word, 0);
      if (fresh) it->second = vocabulary_rows(word);
      if (it->second > 0) kept.push_back(word);
    }
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& w) { return docs[w] * 20 <= rows; }))
      std::erase_if(kept, [&](const auto& w) { return docs[w] * 20 > rows; });
    std::vector<std::string> distinct;
    for (const auto& w : kept)
      if (std::find(distinct.begin(), distinct.end(), w) == distinct.end()) distinct.push_back(w);
    std::stable_sort(distinct.begin(), distinct.end(), [&](const auto& a, const auto& b) { return docs[a] < docs[b]; });
    if (distinct.size() > 64) distinct.resize(64);
    std::string out;
    for (const auto& w : kept)
      if (std::find(distinct.begin(), distinct.end(), w) != distinct.end()) out += w + " ";
    return out;
  }

  // Messages whose words have known counts: "aK" and "bK" are each in
  // exactly K rows (K from 1 to 100; so equal counts tie), among `filler`
  // rows of the common words "filler", "message" and "number". Each row
  // begins with its label "rowJ".
  void counted_words(int filler_rows) {
    filler(filler_rows);
    std::vector<std::string> rows;
    for (int j = 0; j < 100; ++j) {
      std::string text = fmt::format("row{}", j);
      for (int k = j + 1; k <= 100; ++k) text += fmt::format(" a{} b{}", k, k);
      rows.push_back(text);
    }
    transcript("counted", rows, 2);
    refresh();
  }

  AgentHome agents_;
  fs::path work_ = agents_.folder("proj", true);
};

TEST_F(SessionSearch, CountsAndWordsThatFindNothing) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("shared word " + std::to_string(i));
  transcript("many", many);
  refresh();
  struct Case {
    Json args;
    size_t hits;
  } cases[] = {
      {{{"query", "shared"}}, 8},
      {{{"query", "shared"}, {"k", 0}}, 0},
      {{{"query", "shared"}, {"k", 100}}, 30},
      {{{"query", "shared"}, {"k", 3}, {"project", "proj"}}, 3},
      {{{"query", "shared"}, {"project", "other"}}, 0},
      {{{"query", "a b c"}}, 0},
      {{{"query", "?! -- ..."}}, 0},
      {{{"query", "SHARED"}}, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.args).size(), c.hits) << c.args.dump();
  const auto rejected = command_table().call("search_sessions", Json{{"k", 1}}).get();
  EXPECT_FALSE(rejected);
}

TEST_F(SessionSearch, AHitAsItIsSent) {
  transcript("a", {"the quick fox"});
  write_file(agents_.codex() / "rollout-1.jsonl",
             jsonl({codex_meta("cx", work_.string()), codex_message("assistant", "m", ts(9), "a quick reply")}));
  refresh();
  const Json hits = search({{"query", "quick"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].dump(), Json({{"at", ts(9)},
                                  {"id", hits[0]["id"]},
                                  {"project", "proj"},
                                  {"ref", (agents_.codex() / "rollout-1.jsonl").string()},
                                  {"role", "assistant"},
                                  {"source", {{"kind", "agent"}, {"title", "Codex session 2025-05-09"}}},
                                  {"text", "a quick reply"}})
                                .dump());
  EXPECT_EQ(hits[1]["source"]["title"], "Claude Code session 2025-05-01");
  EXPECT_EQ(hits[1]["id"].get<std::string>().rfind("talk:", 0), 0u);
}

TEST_F(SessionSearch, RareWordsTogetherFirstThenEither) {
  filler(100);
  transcript("fruit", {"kiwi alone", "kiwi and mango", "mango alone"});
  refresh();
  EXPECT_EQ(texts({{"query", "kiwi mango"}}),
            (std::vector<std::string>{"kiwi and mango", "mango alone", "kiwi alone"}));
  // The common word is left out beside a rare one, and used when alone.
  auto kiwi = texts({{"query", "filler kiwi"}});
  std::sort(kiwi.begin(), kiwi.end());
  EXPECT_EQ(kiwi, (std::vector<std::string>{"kiwi alone", "kiwi and mango"}));
  EXPECT_EQ(search({{"query", "filler"}, {"k", 30}}).size(), 30u);
  // Enough rows holding both: the any-word query does not run.
  EXPECT_EQ(texts({{"query", "kiwi mango"}, {"k", 1}}), (std::vector<std::string>{"kiwi and mango"}));
}

// A word asked several times weighs as often as it was asked, exactly as
// bm25 scores the words as asked, though each is searched once.
TEST_F(SessionSearch, RepeatedWordsRankAsAsked) {
  filler(200);
  transcript("animals", {"lion lion lion lion lion", "zebra alone", "a lion and a zebra"}, 1);
  refresh();
  // bm25's own scores for the words as asked, repeats included, on the index itself.
  auto model = [&](const std::vector<std::string>& asked) {
    auto db = talk_index()->lock();
    auto stmt = (*db)->prepare("SELECT rowid, bm25(talk_fts) FROM talk_fts WHERE talk_fts MATCH ?1 ORDER BY 2, 1");
    stmt->bind(1, fts_match_expression(asked, " OR "));
    std::vector<std::string> rows;
    while (*stmt->step())
      rows.push_back("talk:" + std::to_string(stmt->int64(0)) + fmt::format(" {:a}", stmt->real(1)));
    return rows;
  };
  auto ours = [&](const std::vector<std::string>& asked) {
    auto db = talk_index()->lock();
    EXPECT_TRUE(register_repeat_rank(**db));
    const RankedTerms terms = ranked_terms(asked);
    auto stmt =
        (*db)->prepare("SELECT rowid, rank FROM talk_fts WHERE talk_fts MATCH ?1 AND rank MATCH ?2 ORDER BY 2, 1");
    stmt->bind(1, fts_match_expression(terms.distinct, " OR ")).bind(2, repeat_rank(terms));
    std::vector<std::string> rows;
    while (*stmt->step())
      rows.push_back("talk:" + std::to_string(stmt->int64(0)) + fmt::format(" {:a}", stmt->real(1)));
    return rows;
  };
  EXPECT_EQ(ours({"zebra", "zebra", "zebra", "lion", "zebra"}), model({"zebra", "zebra", "zebra", "lion", "zebra"}));
  // Long runs of one word, and words taking turns, added in one go each.
  std::vector<std::string> runs;
  for (int i = 0; i < 9; ++i) {
    for (int k = 0; k < 1 + i * i; ++k) runs.push_back(i % 2 ? "zebra" : "lion");
    runs.push_back(i % 3 ? "lion" : "zebra");
  }
  EXPECT_EQ(ours(runs), model(runs));

  // The hits come in bm25's order for the words as asked: zebra asked four
  // times outweighs a row full of lions, and lion asked four times does not.
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& hit : search({{"query", query}})) out.push_back(hit["id"].get<std::string>());
    return out;
  };
  // bm25's order put into bands of a tenth of the best score, the newest
  // (here the highest row id) first within a band.
  auto ranked = [&](const std::vector<std::string>& asked) {
    std::vector<std::pair<std::int64_t, std::string>> banded;
    const auto rows = model(asked);
    const double best = std::strtod(rows.front().substr(rows.front().find(' ')).c_str(), nullptr);
    for (const auto& row : rows) {
      const double score = std::strtod(row.substr(row.find(' ')).c_str(), nullptr);
      banded.emplace_back(static_cast<std::int64_t>((1.0 - score / best) * 10.0), row.substr(0, row.find(' ')));
    }
    std::stable_sort(banded.begin(), banded.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : std::stoll(a.second.substr(5)) > std::stoll(b.second.substr(5));
    });
    std::vector<std::string> out;
    for (const auto& [band, id] : banded) out.push_back(id);
    return out;
  };
  EXPECT_EQ(ids("zebra zebra zebra lion zebra"), ranked({"zebra", "zebra", "zebra", "lion", "zebra"}));
  EXPECT_EQ(ids("lion zebra lion lion lion"), ranked({"lion", "zebra", "lion", "lion", "lion"}));
  EXPECT_EQ(texts({{"query", "zebra zebra zebra lion zebra"}}).back(), "lion lion lion lion lion");
  EXPECT_EQ(texts({{"query", "lion zebra lion lion lion"}}).back(), "zebra alone");
  // Two words, one of them twice: the rows holding both come first.
  EXPECT_EQ(texts({{"query", "zebra zebra"}}), (std::vector<std::string>{"zebra alone", "a lion and a zebra"}));
  // A word asked two thousand times finds what it finds asked once.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "lion ";
  EXPECT_EQ(texts({{"query", many}}), texts({{"query", "lion"}}));
}

TEST_F(SessionSearch, WithinABandTheNewestComesFirst) {
  transcript("band", {"gamma one", "gamma two", "gamma six"});
  refresh();
  EXPECT_EQ(texts({{"query", "gamma"}}), (std::vector<std::string>{"gamma six", "gamma two", "gamma one"}));
}

TEST_F(SessionSearch, PiecesAndRepeatsGiveOneHit) {
  const std::string long_text = "zebra " + std::string(1600, 'q') + " zebra";
  transcript("long", {long_text, "same text zebra", "same text zebra"});
  refresh();
  EXPECT_EQ(search({{"query", "zebra"}}).size(), 2u);
}

TEST_F(SessionSearch, ExcerptsOfLongMessages) {
  const std::string whole = "lynx " + std::string(595, 'w');
  const std::string longer = "ibex " + std::string(596, 'w');
  const std::string far = std::string(300, 'a') + " " + std::string(300, 'b') + " okapi " + std::string(600, 'c');
  transcript("texts", {whole, longer, far});
  refresh();
  EXPECT_EQ(texts({{"query", "lynx"}}), (std::vector<std::string>{whole}));
  const auto excerpt = texts({{"query", "ibex"}});
  ASSERT_EQ(excerpt.size(), 1u);
  EXPECT_EQ(excerpt[0], "ibex " + std::string(595, 'w') + "...");  // near the start: no leading dots
  const auto around = texts({{"query", "okapi"}});
  ASSERT_EQ(around.size(), 1u);
  // Starts 150 bytes before the match, 600 bytes of the message between the dots.
  EXPECT_EQ(around[0], "..." + std::string(149, 'b') + " okapi " + std::string(444, 'c') + "...");
}

TEST_F(SessionSearch, AccentedWordsAreFound) {
  transcript("fr", {"Le café est prêt", "Un thé"});
  refresh();
  EXPECT_EQ(texts({{"query", "café"}}), (std::vector<std::string>{"Le café est prêt"}));
  EXPECT_EQ(texts({{"query", "CAFÉ prêt"}}), (std::vector<std::string>{"Le café est prêt"}));
  EXPECT_EQ(texts({{"query", "cafe"}}), (std::vector<std::string>{"Le café est prêt"}));
}

TEST_F(SessionSearch, ChangedAndDeletedTranscriptsArePassedOver) {
  const fs::path file = transcript("changing", {"apple pie", "apple tart"});
  transcript("stays", {"apple jam"}, 20);
  refresh();
  EXPECT_EQ(texts({{"query", "apple"}}).size(), 3u);
  // Rewritten with a line of the same length at the first offset: another
  // message of another day, which must not be shown for the indexed one.
  transcript("changing", {"apple fig", "apple tart"}, 3);
  auto hits = texts({{"query", "apple"}});
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"apple jam"}));
  fs::remove(agents_.claude() / "p" / "stays.jsonl");
  EXPECT_TRUE(texts({{"query", "apple"}}).empty());
}

// A question of more different words than a search takes (a pasted log) is
// searched by its rarest words alone, so its time stays bounded; a question
// of up to that many words is searched with every one of them.
TEST_F(SessionSearch, ALongQuestionIsSearchedByItsRarestWords) {
  std::string rarest, others;
  for (int i = 0; i < 64; ++i) rarest += fmt::format("top{} ", i);
  std::vector<std::string> texts_with_others;
  for (int row = 0; row < 10; ++row) {
    std::string text = fmt::format("row{} ", row);
    for (int i = 0; i < 20; ++i) text += fmt::format("other{} ", (row * 20 + i) % 100);
    texts_with_others.push_back(text);
  }
  for (int i = 0; i < 100; ++i) others += fmt::format("other{} ", i);
  filler(100);
  transcript("rare", {rarest});
  transcript("others", texts_with_others, 2);
  refresh();
  const std::vector<std::string> alone = {std::string(trim_white(rarest))};
  EXPECT_EQ(texts({{"query", rarest}}), alone);
  // Each of the others is in two rows, each of the 64 in one: the others
  // are left out, and the rows that only they would find are not answered.
  EXPECT_EQ(texts({{"query", others + rarest}}), alone);
  EXPECT_EQ(texts({{"query", rarest + others + rarest}}), alone);
  EXPECT_EQ(texts({{"query", "other7 top3"}}).size(), 3u);
}

// A question of up to 64 different words is searched as it always was: a
// table of questions over words of known counts, with the labels of their
// hits in order.
TEST_F(SessionSearch, AnOrdinaryQuestionRanksAsBefore) {
  counted_words(2000);
  std::string first64;
  for (int k = 1; k <= 64; ++k) first64 += fmt::format("a{} ", k);
  struct Case {
    std::string query;
    std::vector<std::string> labels;
  } cases[] = {
      {"a3", {"row2", "row1", "row0"}},
      {"a3 b5", {"row2", "row1", "row0", "row4", "row3"}},
      {"a2 a2 a4 b1", {"row0", "row1", "row3", "row2"}},
      {"a1 a2 a3 a4 b5", {"row0", "row1", "row2", "row3", "row4"}},
      {"filler a2", {"row1", "row0"}},
      {"row7 filler", {"row7"}},
      {first64, {"row7", "row6", "row5", "row4", "row3", "row2", "row1", "row0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels({{"query", c.query}}), c.labels) << c.query;
  EXPECT_EQ(search({{"query", "filler message"}, {"k", 30}}).size(), 30u);
}

// A question of more different words (a pasted log) is searched by the
// words that the vocabulary's exact counts choose, though its words are
// counted only as far as that choice needs: whatever the order of the
// words, their repeats, ties among equal counts, common words and words the
// index never saw.
TEST_F(SessionSearch, ALongQuestionIsSearchedByTheWordsTheExactCountsChoose) {
  counted_words(2000);
  auto words = [](const std::string& letter, int from, int to, int step = 1) {
    std::string out;
    for (int k = from; step > 0 ? k <= to : k >= to; k += step) out += fmt::format("{}{} ", letter, k);
    return out;
  };
  std::mt19937 rng(5);
  std::vector<std::string> shuffled;
  for (int k = 1; k <= 100; ++k) {
    for (const char* w : {"a", "b", "zz", "filler"}) shuffled.push_back(fmt::format("{}{}", w, k));
    if (k % 7 == 0) shuffled.push_back(fmt::format("a{}", k));  // asked again
  }
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::string mixed;
  for (const auto& w : shuffled) mixed += w + " filler ";
  const std::string cases[] = {
      words("a", 100, 1, -1),                              // the rarest last
      words("a", 1, 100),                                  // the rarest first
      words("a", 30, 100) + words("b", 100, 1, -1),        // ties: the first met of equals
      words("b", 1, 40) + words("a", 1, 40) + "a1 a1 b2",  // ties, repeats
      words("zz", 1, 200) + words("a", 90, 100),           // unknown words, and the rare ones common-ish
      mixed,
  };
  for (const auto& question : cases) {
    EXPECT_EQ(labels({{"query", question}, {"k", 30}}), labels({{"query", chosen_words(question)}, {"k", 30}}))
        << question;
  }
  // Folded as the index folds them, as in a short question.
  EXPECT_EQ(labels({{"query", "A1 Ä1 " + words("zz", 1, 100)}}), (std::vector<std::string>{"row0"}));
}

// A long question whose words are mostly common reads only the start of each
// common word's rows: far less of the index than counting every word's rows
// would, and still finds the one row of its rare word.
TEST_F(SessionSearch, ALongQuestionReadsOnlyWhatCanChangeItsWords) {
  std::string common;  // 70 words, each five times in each of 20,000 rows
  for (int i = 0; i < 70; ++i) common += fmt::format("c{} c{} c{} c{} c{} ", i, i, i, i, i);
  std::vector<std::string> rows;
  for (int j = 0; j < 20000; ++j) rows.push_back(fmt::format("common{} {}", j, common));
  transcript("common", rows);
  transcript("rare", {"the okapi row"}, 2);
  refresh();
  const std::string question = common + "okapi " + common;
  std::vector<std::string> hits;
  const std::int64_t searched = pages_read([&] { hits = texts({{"query", question}}); });
  EXPECT_EQ(hits, (std::vector<std::string>{"the okapi row"}));
  std::vector<std::string> distinct = query_words(question);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::int64_t counted = pages_read([&] {
    for (const auto& word : distinct) (void)vocabulary_rows(word);
  });
  EXPECT_LT(searched * 3, counted) << "pages read by the search: " << searched
                                   << "; by counting each word's rows: " << counted;
}

// A question's words are looked up, in the order asked, up to a bound: a
// rare word asked after more different words than that is left out, so a
// question of any length looks up at most that many words.
TEST_F(SessionSearch, ALongQuestionLooksUpItsFirstWordsOnly) {
  transcript("rare", {"the okapi row", "the zebra row"});
  refresh();
  std::string unknown;
  for (std::size_t i = 0; i < kSessionQuestionLookups; ++i) unknown += fmt::format("never{} ", i);
  auto found = [&](const std::string& question) {
    auto out = texts({{"query", question}});
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(found("okapi " + unknown + "zebra"), (std::vector<std::string>{"the okapi row"}));
  EXPECT_EQ(found("okapi zebra " + unknown), (std::vector<std::string>{"the okapi row", "the zebra row"}));
  // A word asked again later was looked up when first asked.
  EXPECT_EQ(found("okapi zebra " + unknown + "zebra"), (std::vector<std::string>{"the okapi row", "the zebra row"}));
}

}  // namespace
}  // namespace korvel
