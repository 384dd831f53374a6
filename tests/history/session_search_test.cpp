// search_sessions through the process's command table, over transcripts
// indexed by a refresh of the process's talk index.
#include "history/session_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace korvel
