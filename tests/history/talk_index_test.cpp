// The transcript index: which files and lines become rows, the refresh's
// memory of unchanged files, pruning, the guard, and the fallbacks when the
// file cannot be opened or (read-only) is missing.
#include "history/talk_index.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <random>
#include <set>

#include <fmt/format.h>

#include "history/agent_fixtures.h"
#include "history/session_search.h"
#include "history/talk_line.h"
#include "base/data_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentHome;
using testing::claude_line;
using testing::codex_message;
using testing::codex_meta;
using testing::jsonl;
using testing::read_file;
using testing::write_file;

const std::string kTs = "2025-06-01T10:00:00Z";

class TalkIndexTest : public ::testing::Test {
 protected:
  AgentHome agents_;
  std::shared_ptr<TalkIndex> index_ = TalkIndex::open(agents_.home() / "talk.sqlite");

  // The rows as "file-name:line:pos:role:project:session", in id order.
  std::vector<std::string> rows() {
    auto db = index_->lock();
    auto stmt =
        (*db)->prepare("SELECT path, line, pos, role, coalesce(project, 'NULL'), session FROM rows ORDER BY id");
    std::vector<std::string> out;
    while (*stmt->step()) {
      out.push_back(fs::path(stmt->text(0)).filename().string() + ":" + std::to_string(stmt->int64(1)) + ":" +
                    std::to_string(stmt->int64(2)) + ":" + stmt->text(3) + ":" + stmt->text(4) + ":" + stmt->text(5));
    }
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto db = index_->lock();
    auto stmt = (*db)->prepare(sql);
    (void)stmt->step();
    return stmt->int64(0);
  }
  std::string log() { return read_file(data_dir() / "launch.log"); }
};

TEST_F(TalkIndexTest, WhichFilesAndLinesAreIndexed) {
  const std::string alpha = agents_.folder("alpha", true).string();
  Json text = "hello there";
  // Two folders below the Claude root, and one directly under it.
  write_file(agents_.claude() / "p" / "deeper" / "a.jsonl",
             jsonl({claude_line("user", "u1", kTs, alpha, text), claude_line("assistant", "u2", kTs, alpha, text)}));
  Json side = claude_line("user", "u3", kTs, alpha, "side chain");
  side["isSidechain"] = true;
  Json meta = claude_line("user", "u4", kTs, alpha, "meta");
  meta["isMeta"] = true;
  Json summary = claude_line("user", "u5", kTs, alpha, "summary");
  summary["isCompactSummary"] = true;
  write_file(agents_.claude() / "p" / "b.jsonl", jsonl({side, meta, summary}));
  // Not "rollout-": read as a Claude Code transcript.
  write_file(agents_.codex() / "2025" / "notes.jsonl", jsonl({claude_line("user", "u6", kTs, alpha, text)}));
  write_file(agents_.codex() / "rollout-guard.jsonl",
             jsonl({codex_meta("g", alpha, {{"subagent", {{"other", "guardian"}}}}),
                    codex_message("user", "m1", kTs, "guarded")}));
  write_file(agents_.codex() / "rollout-sub.jsonl",
             jsonl({codex_meta("c", alpha, {{"subagent", {{"other", "reviewer"}}}}),
                    codex_message("assistant", "m2", kTs, "reviewed")}));
  const auto tally = refresh_talk_index(*index_);
  EXPECT_EQ(tally.files_read, 5u);
  auto got = rows();
  std::sort(got.begin(), got.end());
  const std::string first_line_len = std::to_string(jsonl({claude_line("user", "u1", kTs, alpha, text)}).size());
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "a.jsonl:1:0:user:alpha:s1", "a.jsonl:2:" + first_line_len + ":assistant:alpha:s1",
                "b.jsonl:1:0:user:alpha:s1", "notes.jsonl:1:0:user:alpha:s1",
                "rollout-sub.jsonl:2:" +
                    std::to_string(jsonl({codex_meta("c", alpha, {{"subagent", {{"other", "reviewer"}}}})}).size()) +
                    ":assistant:alpha:c"}));
  EXPECT_EQ(count("SELECT count(*) FROM seen"), 5);
  EXPECT_NE(log().find("talk: read 5 session files, 5 rows, in "), std::string::npos);
}

TEST_F(TalkIndexTest, ProjectsBeforeTheFirstFolderAndWithoutAny) {
  const std::string alpha = agents_.folder("alpha", true).string(), beta = agents_.folder("beta", true).string();
  write_file(agents_.claude() / "p" / "a.jsonl",
             jsonl({claude_line("user", "u1", kTs, "", "before"), claude_line("user", "u2", kTs, alpha, "in alpha"),
                    claude_line("user", "u3", kTs, beta, "in beta")}));
  write_file(agents_.claude() / "p" / "none.jsonl", jsonl({claude_line("user", "u1", kTs, "", "nowhere")}));
  (void)refresh_talk_index(*index_);
  auto got = rows();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find(":user:alpha:"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(":user:alpha:"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(":user:beta:"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find("none.jsonl:1:0:user:NULL:"), std::string::npos) << got[3];
}

TEST_F(TalkIndexTest, ALongMessageIsCutIntoPiecesOfOneLine) {
  const std::string alpha = agents_.folder("alpha", true).string();
  write_file(agents_.claude() / "p" / "a.jsonl",
             jsonl({claude_line("user", "u1", kTs, alpha, std::string(1501, 'x'))}) +
                 "{\"type\":\"user\",\"cwd\":\"\xff\xfe\"}\n" +
                 jsonl({claude_line("user", "u2", kTs, alpha, "after")}));
  const auto tally = refresh_talk_index(*index_);
  EXPECT_EQ(tally.rows_written, 3u);
  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);                      // same line and position
  EXPECT_EQ(got[2].substr(0, 10), "a.jsonl:3:");  // the bad line did not end the file
}

// The refresh reads with the agent notes' line reader: a pipe or a device is
// passed over without waiting on it, a line too long or nested too deeply
// gives no row, and the lines after it keep their true numbers and offsets.
TEST_F(TalkIndexTest, OddEntriesGiveNoRowsAndHoldNothingUp) {
  const std::string alpha = agents_.folder("alpha", true).string();
  auto good = [&](const std::string& text) { return jsonl({claude_line("user", "u1", kTs, alpha, text)}); };
  const std::uint64_t too_long = (std::uint64_t{64} << 20) + 1;
  for (const fs::path& root : {agents_.claude() / "p", agents_.codex() / "2025"}) {
    testing::make_fifo(root / "pipe.jsonl");
    fs::create_symlink("/dev/zero", root / "zero.jsonl");
  }
  testing::write_long_line_then(agents_.claude() / "p" / "long.jsonl", too_long, good("after the long line"));
  const std::string deep =
      R"({"type":"user","cwd":")" + alpha + R"(","message":{"content":)" + testing::nested_arrays(200000) + "}}\n";
  write_file(agents_.claude() / "p" / "deep.jsonl", deep + good("after the deep line"));
  const auto tally = refresh_talk_index(*index_);
  EXPECT_EQ(tally.files_read, 2u);
  auto got = rows();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"deep.jsonl:2:" + std::to_string(deep.size()) + ":user:alpha:s1",
                                           "long.jsonl:2:" + std::to_string(too_long + 1) + ":user:alpha:s1"}));
  // Search finds each message again at its offset.
  std::set<std::string> texts;
  for (const auto& hit : search_sessions(*index_, "after line", std::nullopt, std::nullopt)) texts.insert(hit.text);
  EXPECT_EQ(texts, (std::set<std::string>{"after the deep line", "after the long line"}));
}

TEST(TalkPieces, CutsAtWhiteSpaceBeforeTheLimit) {
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {std::string(1500, 'a'), {1500}},
      {std::string(1501, 'a'), {1500, 1}},
      {std::string(1000, 'a') + " " + std::string(1000, 'b'), {1000, 1001}},
      {" " + std::string(1600, 'a'), {1500, 101}},             // white space at byte 0 is no cut
      {std::string(1499, 'a') + "\xc3\xa9" + "b", {1499, 3}},  // never inside a character
      {std::string(1000, 'a') + "\xe3\x80\x80" + std::string(1000, 'b'), {1000, 1003}},  // ideographic space
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    for (auto piece : talk_pieces(c.text)) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.sizes) << c.text.size();
  }
}

TEST_F(TalkIndexTest, UnchangedFilesAreNotReadAgainAndOldOnesArePruned) {
  const std::string alpha = agents_.folder("alpha", true).string();
  const fs::path file = agents_.claude() / "p" / "a.jsonl";
  write_file(file, jsonl({claude_line("user", "u1", kTs, alpha, "first words")}));
  const auto when = std::chrono::system_clock::now() - 1h;
  testing::set_mtime(file, when);
  EXPECT_EQ(refresh_talk_index(*index_).files_read, 1u);
  const std::string logged = log();
  // Same size and time, other content: not read again, and nothing logged.
  write_file(file, jsonl({claude_line("user", "u1", kTs, alpha, "other words")}));
  testing::set_mtime(file, when);
  EXPECT_EQ(refresh_talk_index(*index_).files_read, 0u);
  EXPECT_EQ(log(), logged);
  EXPECT_EQ(count("SELECT count(*) FROM talk_vocab WHERE term = 'first'"), 1);
  // Older than 60 days by a second: not read, and its rows go.
  testing::set_mtime(file, std::chrono::system_clock::now() - std::chrono::seconds(kTalkWindowSeconds + 1));
  const auto tally = refresh_talk_index(*index_);
  EXPECT_EQ(tally.files_read, 0u);
  EXPECT_EQ(tally.files_pruned, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM rows"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM seen"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM talk_vocab"), 0);
}

TEST_F(TalkIndexTest, ASecondRefreshReturnsAtOnce) {
  write_file(agents_.claude() / "p" / "a.jsonl",
             jsonl({claude_line("user", "u1", kTs, agents_.folder("a").string(), "words")}));
  std::unique_lock<std::mutex> running(index_->refresh_guard());
  EXPECT_FALSE(refresh_talk_index(*index_).ran);
  EXPECT_EQ(count("SELECT count(*) FROM seen"), 0);
  running.unlock();
  EXPECT_TRUE(refresh_talk_index(*index_).ran);
}

// A home of many transcripts of both agents, with the lines that give no
// row, long messages cut into pieces, and files that give nothing.
void write_many_transcripts(AgentHome& agents, int files) {
  const std::string alpha = agents.folder("alpha", true).string(), beta = agents.folder("beta", true).string();
  for (int f = 0; f < files; ++f) {
    std::vector<Json> lines;
    for (int i = 0; i < 6; ++i) {
      const std::string text = "file " + std::to_string(f) + " word" + std::to_string(i % 3) + " " +
                               std::string(i == 5 ? 1700 : 10, static_cast<char>('a' + f % 26));
      lines.push_back(claude_line(i % 2 ? "assistant" : "user", "u" + std::to_string(i), kTs,
                                  i == 0 ? "" : (f % 3 ? alpha : beta), text));
    }
    lines.push_back(Json{{"type", "user"}, {"message", {{"content", 7}}}});  // unreadable
    if (f % 5 == 0) {
      write_file(agents.codex() / "2025" / ("rollout-" + std::to_string(f) + ".jsonl"),
                 jsonl({codex_meta("c" + std::to_string(f), beta), codex_message("user", "m", kTs, "rollout words")}));
    }
    write_file(agents.claude() / ("p" + std::to_string(f % 4)) / ("s" + std::to_string(f) + ".jsonl"), jsonl(lines));
  }
  write_file(
      agents.codex() / "rollout-guard.jsonl",
      jsonl({codex_meta("g", alpha, {{"subagent", {{"other", "guardian"}}}}), codex_message("user", "m", kTs, "x")}));
}

// Everything a build stores: every row with its id, what `seen` holds, and
// the full-text vocabulary with its counts.
std::vector<std::string> stored(TalkIndex& index) {
  std::vector<std::string> out;
  auto db = index.lock();
  for (const char* sql : {"SELECT id || ':' || path || ':' || line || ':' || pos || ':' || at || ':' || "
                          "coalesce(project, 'NULL') || ':' || role || ':' || session FROM rows ORDER BY id",
                          "SELECT path || ':' || size FROM seen ORDER BY path",
                          "SELECT term || ':' || doc || ':' || cnt FROM talk_vocab ORDER BY term"}) {
    auto stmt = (*db)->prepare(sql);
    while (*stmt->step()) out.push_back(stmt->text(0));
  }
  return out;
}

TEST_F(TalkIndexTest, TheSameRowsWhateverTheReaders) {
  write_many_transcripts(agents_, 150);  // more than one batch of files
  const auto one = refresh_talk_index(*index_, {.readers = 1});
  EXPECT_EQ(one.files_read, 150u + 30u + 1u);
  const auto expected = stored(*index_);
  ASSERT_GT(expected.size(), 150u * 7u);
  for (unsigned readers : {2u, 4u, 7u}) {
    auto other = TalkIndex::open(agents_.home() / ("talk-" + std::to_string(readers) + ".sqlite"));
    const auto tally = refresh_talk_index(*other, {.readers = readers});
    EXPECT_EQ(tally.rows_written, one.rows_written) << readers;
    EXPECT_EQ(stored(*other), expected) << readers;
  }
}

// Transcripts of messages drawn from a skewed vocabulary (a few common words,
// many rare ones, some capitalised or accented), from a few words long to
// several pieces long, in two projects: rows differ in length and in how
// often each word occurs in them, so bm25 gives them many different scores.
// Writes the files numbered `first` to `last` (excluded).
std::vector<fs::path> write_varied_transcripts(AgentHome& agents, int first, int last, unsigned seed) {
  const std::string alpha = agents.folder("alpha", true).string(), beta = agents.folder("beta", true).string();
  std::mt19937 rng(seed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 400; ++i) vocabulary.push_back("term" + std::to_string(i));
  vocabulary[3] = "Caf\xc3\xa9";
  vocabulary[7] = "NAIVE";
  std::uniform_real_distribution<double> spread(0.0, std::log(400.0));
  std::uniform_int_distribution<int> length(1, 40);
  auto message = [&] {
    std::string text;
    const int words = length(rng) * (length(rng) > 37 ? 12 : 1);  // now and then several pieces long
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += vocabulary[std::min<size_t>(static_cast<size_t>(std::exp(spread(rng))) - 1, vocabulary.size() - 1)];
    }
    return text;
  };
  std::vector<fs::path> written;
  for (int f = first; f < last; ++f) {
    std::vector<Json> lines;
    for (int i = 0; i < 25; ++i) {
      lines.push_back(claude_line(i % 2 ? "assistant" : "user", "u" + std::to_string(i),
                                  fmt::format("2025-06-{:02}T10:{:02}:00Z", 1 + f % 28, i), f % 3 ? alpha : beta,
                                  message()));
    }
    written.push_back(agents.claude() / "p" / ("v" + std::to_string(f) + ".jsonl"));
    write_file(written.back(), jsonl(lines));
  }
  return written;
}

// Every row that matches `match`, with the bit pattern of its bm25 score.
std::vector<std::pair<std::int64_t, std::uint64_t>> scores(TalkIndex& index, const std::string& match) {
  auto db = index.lock();
  auto stmt = (*db)->prepare("SELECT rowid, bm25(talk_fts) FROM talk_fts WHERE talk_fts MATCH ?1 ORDER BY rowid");
  stmt->bind(1, match);
  std::vector<std::pair<std::int64_t, std::uint64_t>> out;
  while (*stmt->step()) out.emplace_back(stmt->int64(0), std::bit_cast<std::uint64_t>(stmt->real(1)));
  return out;
}

// However FTS5 is set to write the index (a refresh's batches, a large
// refresh's bulk writes and final merge, FTS5's own settings), a search
// answers the same: the same hits in the same order, and every matching
// row's bm25 score equal to the last bit; after a first build and after a
// refresh that changes, adds and removes files.
TEST_F(TalkIndexTest, EveryWayOfWritingAnswersEverySearchTheSame) {
  const auto files = write_varied_transcripts(agents_, 0, 160, 5);
  auto bulk = TalkIndex::open(agents_.home() / "bulk.sqlite");
  auto plain = TalkIndex::open(agents_.home() / "plain.sqlite");
  auto refresh_all = [&] {
    (void)refresh_talk_index(*index_);
    (void)refresh_talk_index(*bulk, {.bulk_bytes = 0});
    (void)refresh_talk_index(*plain, {.fts_writes = TalkFtsWrites::kFts5Defaults});
  };
  auto compare = [&](const char* when, TalkIndex& index) {
    ASSERT_EQ(stored(index), stored(*plain)) << when;
    for (const std::string query : {"term0", "term1 term2", "term5 term40 term300", "caf\xc3\xa9 naive term9",
                                    "term12 term13 term14 term15 term16", "term2 term2 term2 term77", "term250"}) {
      for (const std::optional<std::string>& project :
           {std::optional<std::string>(), std::optional<std::string>("beta")}) {
        const Json hits = talk_hits_json(search_sessions(index, query, project, 30));
        EXPECT_FALSE(hits.empty()) << query << " " << project.value_or("-");
        EXPECT_EQ(dump_json(hits), dump_json(talk_hits_json(search_sessions(*plain, query, project, 30))))
            << when << ": " << query;
      }
    }
    for (const std::string match :
         {"\"term0\"", "\"term1\" OR \"term60\"", "\"term4\" AND \"term5\"", "\"cafe\"", "\"naive\""}) {
      const auto got = scores(index, match);
      EXPECT_GT(got.size(), 10u) << match;
      EXPECT_EQ(got, scores(*plain, match)) << when << ": " << match;
    }
  };
  refresh_all();
  compare("first build, batched", *index_);
  compare("first build, in bulk", *bulk);

  write_file(files[4], read_file(files[4]) + jsonl({claude_line("user", "late", kTs, "", "term0 term1 appended")}));
  fs::remove(files[9]);
  (void)write_varied_transcripts(agents_, 20, 200, 6);  // 140 rewritten with other messages, 40 new
  refresh_all();
  compare("after changes, batched", *index_);
  compare("after changes, in bulk", *bulk);
}

// A refresh killed with a batch written and not committed: the index keeps
// the batches committed before it, every file whole, and the next refresh
// ends with what a build without the crash stores.
TEST_F(TalkIndexTest, ACrashMidBuildLeavesWholeFilesAndTheNextRefreshCompletesThem) {
  write_many_transcripts(agents_, 150);
  // Batched, and in bulk (its settings then stay behind in the file).
  for (const std::uint64_t bulk_bytes : {kTalkBulkBytes, std::uint64_t{0}}) {
    SCOPED_TRACE(bulk_bytes);
    const fs::path file = agents_.home() / ("crash-" + std::to_string(bulk_bytes) + ".sqlite");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto index = TalkIndex::open(file);
      int batches = 0;
      TalkRefreshOptions options{.readers = 3,
                                 .before_commit =
                                     [&] {
                                       if (++batches < 2) return;
                                       (void)::write(ready[1], "x", 1);
                                       for (;;) ::pause();  // killed here, the second batch not committed
                                     },
                                 .bulk_bytes = bulk_bytes};
      (void)refresh_talk_index(*index, options);
      ::_exit(3);  // never reached when the crash comes
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));

    auto crashed = TalkIndex::open(file);
    auto whole = [&](TalkIndex& index) {
      auto db = index.lock();
      auto stmt = (*db)->prepare(
          "SELECT (SELECT count(*) FROM seen), (SELECT count(DISTINCT path) FROM rows), "
          "(SELECT count(*) FROM rows WHERE path NOT IN (SELECT path FROM seen)), (SELECT count(*) FROM rows), "
          "(SELECT count(*) FROM talk_fts)");
      (void)*stmt->step();
      return std::vector<std::int64_t>{stmt->int64(0), stmt->int64(1), stmt->int64(2), stmt->int64(3), stmt->int64(4)};
    };
    const auto after_crash = whole(*crashed);
    EXPECT_EQ(after_crash[0], static_cast<std::int64_t>(kTalkBatchFiles));         // the first batch only
    EXPECT_EQ(after_crash[2], 0);                                                  // no row of a file not recorded
    EXPECT_EQ(after_crash[3], after_crash[4]);                                     // every row has its full-text entry
    EXPECT_EQ(search_sessions(*crashed, "rollout", std::nullopt, 30).size(), 0u);  // Codex files come later
    EXPECT_FALSE(search_sessions(*crashed, "word1", std::nullopt, 30).empty());

    (void)refresh_talk_index(*crashed);
    EXPECT_EQ(stored(*crashed), stored(*[&] {
                auto clean = TalkIndex::open(agents_.home() / ("clean-" + std::to_string(bulk_bytes) + ".sqlite"));
                (void)refresh_talk_index(*clean, {.readers = 1});
                return clean;
              }()));
  }
}

TEST_F(TalkIndexTest, AnUnopenableFileFallsBackToMemory) {
  write_file(agents_.home() / "blocker", "a file, not a folder");
  auto index = TalkIndex::open(agents_.home() / "blocker" / "talk.sqlite");
  EXPECT_TRUE(index->in_memory());
  EXPECT_NE(log().find("talk: " + (agents_.home() / "blocker" / "talk.sqlite").string() + " would not open ("),
            std::string::npos);
  EXPECT_NE(log().find("); searching nothing"), std::string::npos);
  write_file(agents_.claude() / "p" / "a.jsonl",
             jsonl({claude_line("user", "u1", kTs, agents_.folder("a").string(), "remembered words")}));
  EXPECT_TRUE(search_sessions(*index, "remembered", std::nullopt, std::nullopt).empty());
  (void)refresh_talk_index(*index);
  EXPECT_EQ(search_sessions(*index, "remembered", std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(TalkIndexTest, ReadOnlyNeverCreatesTheFile) {
  const fs::path file = agents_.home() / "ro" / "talk.sqlite";
  fs::create_directories(file.parent_path());
  auto reader = TalkIndex::open_read_only(file);
  EXPECT_TRUE(search_sessions(*reader, "words", std::nullopt, std::nullopt).empty());
  EXPECT_FALSE(fs::exists(file));
  // Once the application has made it, the same reader finds what it holds.
  auto writer = TalkIndex::open(file);
  write_file(agents_.claude() / "p" / "a.jsonl",
             jsonl({claude_line("user", "u1", kTs, agents_.folder("a").string(), "shared words")}));
  (void)refresh_talk_index(*writer);
  EXPECT_EQ(search_sessions(*reader, "shared", std::nullopt, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace korvel
