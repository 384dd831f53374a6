#include "history/session_search.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fts_rank.h"
#include "base/launch_log.h"
#include "base/query_words.h"
#include "base/text.h"
#include "history/transcript_file.h"
#include "history/talk_line.h"
#include "base/command_table.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultHits = 8;
constexpr std::uint64_t kMostHits = 30;
constexpr size_t kWholeTextBytes = 600;
constexpr size_t kExcerptLead = 150;
constexpr size_t kClusterSpan = 449;
constexpr size_t kMostMatches = 400;
// A question of more different words than this (a pasted log, a stack
// trace) is searched by this many of them, the rarest: each further word
// adds its rows and a term to every row's score, and the rarest words weigh
// most in the ranking.
constexpr size_t kMostWords = 64;
// How long the words of such a question are looked up at most (besides
// kSessionQuestionLookups); the words not reached by then are left out.
constexpr std::chrono::milliseconds kWordChoiceTime{2000};

constexpr std::string_view kCandidates =
    "SELECT r.id, r.path, r.pos, r.at, r.project, r.role, r.session, bm25(talk_fts) AS s\n"
    "           FROM talk_fts JOIN rows r ON r.id = talk_fts.rowid\n"
    "          WHERE talk_fts MATCH ?1 AND (?2 IS NULL OR r.project = ?2)\n"
    "          ORDER BY s LIMIT 60";
// The same for a query that repeats a word: each word is matched once and
// ranked by korvel_bm25 (base/fts_rank.h), which gives every row bm25's score
// for the words as asked, repeats included, to the last bit.
constexpr std::string_view kRepeatCandidates =
    "SELECT r.id, r.path, r.pos, r.at, r.project, r.role, r.session, talk_fts.rank AS s\n"
    "           FROM talk_fts JOIN rows r ON r.id = talk_fts.rowid\n"
    "          WHERE talk_fts MATCH ?1 AND talk_fts.rank MATCH ?3 AND (?2 IS NULL OR r.project = ?2)\n"
    "          ORDER BY s LIMIT 60";

struct Candidate {
  std::int64_t id = 0;
  std::string path;
  std::int64_t pos = 0;
  std::string at;
  std::optional<std::string> project;
  std::string role;
  std::string session;
  double score = 0;
};

// A word of the query as searched: `folded` as the index's tokenizer stores
// it (for the vocabulary and the MATCH text), `lower` as typed, lower-cased
// (for placing the excerpt in the message text).
struct SearchWord {
  std::string lower;
  std::string folded;
};

// ---- folding a word as the index's tokenizer does ----

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);  // on failure `api` stays null: words are then looked up as typed
  sqlite3_finalize(stmt);
  return api;
}

int take_token(void* context, int, const char* token, int size, int, int) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<size_t>(size));
  return SQLITE_OK;
}

// The index's tokenizer, made once for all the words of a question.
class WordFolder {
 public:
  explicit WordFolder(sqlite3* db) {
    fts5_api* api = fts5_of(db);
    void* user = nullptr;
    if (api == nullptr || api->xFindTokenizer(api, "unicode61", &user, &tokenizer_) != SQLITE_OK) return;
    if (tokenizer_.xCreate(user, nullptr, 0, &instance_) != SQLITE_OK) instance_ = nullptr;
  }
  ~WordFolder() {
    if (instance_ != nullptr) tokenizer_.xDelete(instance_);
  }
  WordFolder(const WordFolder&) = delete;
  WordFolder& operator=(const WordFolder&) = delete;

  // The one token the tokenizer makes of `word`; `word` itself when it makes
  // none or several, or the tokenizer cannot be had.
  std::string fold(const std::string& word) {
    if (instance_ == nullptr) return word;
    tokens_.clear();
    (void)tokenizer_.xTokenize(instance_, &tokens_, FTS5_TOKENIZE_QUERY, word.data(), static_cast<int>(word.size()),
                               take_token);
    return tokens_.size() == 1 ? tokens_.front() : word;
  }

 private:
  fts5_tokenizer tokenizer_{};
  Fts5Tokenizer* instance_ = nullptr;
  std::vector<std::string> tokens_;
};

// ---- the queries, under the talk lock ----

std::int64_t highest_row_id(Db& db) {
  auto stmt = db.prepare("SELECT coalesce(max(id), 0) FROM rows");
  if (!stmt) return 0;
  auto row = stmt->step();
  return row && *row ? stmt->int64(0) : 0;
}

// The statement of talk_vocab_docs, prepared once for a question's words.
std::optional<std::int64_t> talk_vocab_docs(Statement& stmt, const std::string& word) {
  (void)stmt.reset();  // a failed last lookup was answered by its own step
  stmt.bind(1, word);
  auto row = stmt.step();
  if (!row || !*row) return std::nullopt;
  return stmt.int64(0);
}

// The rows holding `word`, counted up to `cap`: reads at most `cap` entries
// of the word's list, where the vocabulary reads all of them. (Counted here
// rather than by a LIMIT: a LIMIT bound as a parameter has the statement
// prepared again for every new value.)
std::optional<std::int64_t> talk_rows_up_to(Statement& stmt, const std::string& word, std::int64_t cap) {
  (void)stmt.reset();  // as in talk_vocab_docs
  stmt.bind(1, fts_match_expression({word}, ""));
  std::int64_t rows = 0;
  while (rows < cap) {
    auto row = stmt.step();
    if (!row) return std::nullopt;
    if (!*row) break;
    ++rows;
  }
  return rows;
}

// Each different word of a question (folded) with the rows holding it; a
// word missing here is left out of the search.
using WordRows = std::unordered_map<std::string, std::int64_t>;

// The row count of each of `distinct`, from the vocabulary: exact.
WordRows vocabulary_rows(Db& db, const std::vector<std::string>& distinct) {
  WordRows out;
  auto vocab = db.prepare("SELECT doc FROM talk_vocab WHERE term = ?1");
  if (!vocab) return out;  // no vocabulary: no word is known
  for (const auto& word : distinct) {
    if (auto docs = talk_vocab_docs(*vocab, word)) out.emplace(word, *docs);
  }
  return out;
}

// The row counts of a long question's words, each read only as far as it
// can change which words are searched: a word in more rows than the rare
// limit is counted up to just past it (it is common whatever its count), and
// once kMostWords rare words are met, a later word only up to the count of
// the commonest of the kMostWords rarest so far (at that count it would
// come after all of them, being met later), and left out when it gets
// there. So the words chosen are those the exact counts choose, except
// among words all common, where the first met are taken. The words are
// looked up in the order asked: at most kSessionQuestionLookups of them, and
// none after `deadline`; the rest are left out, which the launch log says.
WordRows capped_rows(Db& db, const std::vector<std::string>& distinct, std::int64_t rows, Clock::time_point deadline) {
  WordRows out;
  // One read for all the lookups: each statement on its own would take the
  // file's lock and check the index's layout again, which costs more than a
  // lookup. Nothing is written; the read ends when `read` goes.
  Transaction read(db);
  (void)read.begin();  // without it each lookup reads on its own: slower, the same counts
  auto count = db.prepare("SELECT rowid FROM talk_fts WHERE talk_fts MATCH ?1");
  if (!count) return out;                     // no index: no word is known
  const std::int64_t common = rows / 20 + 1;  // the fewest rows of a word that is not rare
  std::priority_queue<std::int64_t> rarest;   // the counts of the kMostWords rarest words so far
  std::size_t looked_up = 0;
  for (const auto& word : distinct) {
    if (looked_up == kSessionQuestionLookups || Clock::now() >= deadline) {
      launch_log(fmt::format("talk: a question of {} different words: the words after the first {} were left out{}",
                             distinct.size(), looked_up,
                             looked_up < kSessionQuestionLookups ? " (no time left to look them up)" : ""));
      break;
    }
    ++looked_up;
    const bool full = rarest.size() == kMostWords;
    const std::int64_t cap = full ? rarest.top() : common;
    auto docs = talk_rows_up_to(*count, word, cap);
    if (!docs || *docs == 0 || (full && *docs == cap)) continue;  // unknown, or no rarer than the rarest so far
    out.emplace(word, *docs);
    if (*docs == common) continue;
    rarest.push(*docs);
    if (rarest.size() > kMostWords) rarest.pop();
  }
  return out;
}

// Keeps, of `kept` (each word with its row count), the kMostWords different
// words with the fewest rows (the first met among equals), repeats and order
// as they were.
void keep_rarest(std::vector<std::pair<SearchWord, std::int64_t>>& kept) {
  std::vector<std::pair<std::int64_t, std::string>> distinct;  // (rows, folded) in question order
  std::unordered_map<std::string, bool> met;
  for (const auto& [word, docs] : kept) {
    if (met.try_emplace(word.folded, false).second) distinct.emplace_back(docs, word.folded);
  }
  if (distinct.size() <= kMostWords) return;
  std::stable_sort(distinct.begin(), distinct.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < kMostWords; ++i) met[distinct[i].second] = true;
  std::erase_if(kept, [&](const auto& k) { return !met[k.first.folded]; });
}

// The words to search with: those in the index, only the rare ones when
// there is one (in at most one row in twenty), at most kMostWords different
// ones, the rarest. A repeated word stays repeated, and is folded and looked
// up once. A question of up to kMostWords different words is counted in the
// vocabulary; a longer one by capped_rows, within kWordChoiceTime.
std::vector<SearchWord> searched_words(Db& db, const std::vector<std::string>& words) {
  const auto deadline = Clock::now() + kWordChoiceTime;
  WordFolder folder(db.raw());
  const std::int64_t rows = highest_row_id(db);
  std::unordered_map<std::string, std::string> folded;  // typed word -> folded
  std::vector<std::string> distinct;                    // folded, in question order
  std::unordered_set<std::string> met;
  for (const auto& word : words) {
    auto [it, fresh] = folded.try_emplace(word);
    if (!fresh) continue;
    it->second = folder.fold(word);
    if (met.insert(it->second).second) distinct.push_back(it->second);
  }
  const WordRows counts =
      distinct.size() <= kMostWords ? vocabulary_rows(db, distinct) : capped_rows(db, distinct, rows, deadline);
  std::vector<std::pair<SearchWord, std::int64_t>> kept;
  for (const auto& word : words) {
    const std::string& f = folded.at(word);
    auto it = counts.find(f);
    if (it != counts.end() && it->second > 0) kept.emplace_back(SearchWord{word, f}, it->second);
  }
  const bool any_rare = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second * 20 <= rows; });
  if (any_rare) std::erase_if(kept, [&](const auto& k) { return k.second * 20 > rows; });
  keep_rarest(kept);
  std::vector<SearchWord> out;
  for (auto& k : kept) out.push_back(std::move(k.first));
  return out;
}

std::optional<Candidate> read_candidate(Statement& stmt) {
  if (stmt.is_null(1) || stmt.is_null(3) || stmt.is_null(5)) return std::nullopt;
  Candidate c;
  c.id = stmt.int64(0);
  c.path = stmt.text(1);
  c.pos = stmt.int64(2);
  c.at = stmt.text(3);
  c.project = stmt.optional_text(4);
  c.role = stmt.text(5);
  c.session = stmt.is_null(6) ? std::string() : stmt.text(6);
  c.score = stmt.real(7);
  return c;
}

// At most 60 candidates for the words joined by `joiner`, by band of
// relevance, newest first within a band.
std::vector<Candidate> talk_fts_hits(Db& db, const RankedTerms& terms, std::string_view joiner,
                                     const std::optional<std::string>& project) {
  std::vector<Candidate> out;
  if (terms.repeats() && !register_repeat_rank(db)) return out;  // no ranking function: no candidates
  auto stmt = db.prepare(terms.repeats() ? kRepeatCandidates : kCandidates);
  if (!stmt) return out;
  stmt->bind(1, fts_match_expression(terms.distinct, joiner)).bind(2, project);
  if (terms.repeats()) stmt->bind(3, repeat_rank(terms));
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;  // a failing statement gives what came before
    if (auto c = read_candidate(*stmt)) out.push_back(std::move(*c));
  }
  if (out.empty()) return out;
  const double best = out.front().score < 0 ? out.front().score : -1.0;
  auto band = [best](const Candidate& c) { return static_cast<std::int64_t>((1.0 - c.score / best) * 10.0); };
  std::stable_sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) {
    const auto ba = band(a), bb = band(b);
    if (ba != bb) return ba < bb;
    return a.at > b.at;
  });
  return out;
}

std::vector<Candidate> gather_candidates(Db& db, const std::vector<SearchWord>& words,
                                         const std::optional<std::string>& project, std::uint64_t count) {
  std::vector<std::string> folded;
  for (const auto& w : words) folded.push_back(w.folded);
  const RankedTerms terms = ranked_terms(folded);
  std::vector<Candidate> first;
  if (folded.size() >= 2 && folded.size() <= 4) first = talk_fts_hits(db, terms, " AND ", project);
  if (first.size() >= count) return first;
  std::set<std::int64_t> ids;
  for (const auto& c : first) ids.insert(c.id);
  for (auto& c : talk_fts_hits(db, terms, " OR ", project)) {
    if (!ids.contains(c.id)) first.push_back(std::move(c));
  }
  return first;
}

// ---- the texts, without the lock ----

bool is_boundary(std::string_view text, size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

size_t floor_boundary(std::string_view text, size_t at) {
  while (!is_boundary(text, at)) --at;
  return at;
}

// Where the excerpt of a long text centres: the match with the most
// different words within the next 449 bytes (the first among equals); 0
// when no word occurs.
size_t densest_match(std::string_view text, const std::vector<SearchWord>& words) {
  const std::string lower = lower_ascii(text);  // byte positions stay where they were
  // A repeated word's places are found once (at most kMostMatches of them).
  std::unordered_map<std::string_view, std::vector<size_t>> places;
  std::vector<std::pair<size_t, size_t>> matches;  // (byte position, word number)
  for (size_t w = 0; w < words.size() && matches.size() < kMostMatches; ++w) {
    const std::string& word = words[w].lower;
    if (word.empty()) continue;
    auto [it, fresh] = places.try_emplace(word);
    for (size_t at = fresh ? lower.find(word) : std::string::npos;
         at != std::string::npos && it->second.size() < kMostMatches; at = lower.find(word, at + word.size())) {
      it->second.push_back(at);
    }
    for (size_t at : it->second) {
      if (matches.size() >= kMostMatches) break;
      matches.emplace_back(at, w);
    }
  }
  size_t best_pos = 0, best_count = 0;
  for (const auto& [pos, word] : matches) {
    std::set<size_t> seen;
    for (const auto& [other, other_word] : matches) {
      if (other >= pos && other <= pos + kClusterSpan) seen.insert(other_word);
    }
    if (seen.size() > best_count || (seen.size() == best_count && pos < best_pos)) {
      best_count = seen.size();
      best_pos = pos;
    }
  }
  return best_pos;
}

std::string shorten(const std::string& text, const std::vector<SearchWord>& words) {
  if (text.size() <= kWholeTextBytes) return text;
  const size_t centre = densest_match(text, words);
  const size_t start = floor_boundary(text, centre < kExcerptLead ? 0 : centre - kExcerptLead);
  size_t end = start + kWholeTextBytes;
  end = end >= text.size() ? text.size() : floor_boundary(text, end);
  return std::string(start > 0 ? "..." : "") +
         std::string(trim_white(std::string_view(text).substr(start, end - start))) + (end < text.size() ? "..." : "");
}

// The message at the candidate's line, when the line still holds the message
// of the candidate's time and role.
std::optional<std::string> reread_message(const Candidate& c) {
  auto file = LineFile::open(fs::path(c.path));
  if (!file) return std::nullopt;
  if (c.pos < 0 || !file->seek(static_cast<std::uint64_t>(c.pos))) return std::nullopt;
  std::string bytes;
  if (read_raw_line(*file, bytes) != LineRead::kLine) return std::nullopt;
  TalkLine line = parse_talk_line(lossy_utf8(bytes), is_codex_rollout(fs::path(c.path)));
  // A file rewritten since it was indexed may hold another message at this offset.
  if (!line.at || *line.at != c.at || line.role != c.role) return std::nullopt;
  return std::move(line.text);
}

std::vector<TalkHit> talk_row_text(const std::vector<Candidate>& candidates, const std::vector<SearchWord>& words,
                                   std::uint64_t count) {
  std::vector<TalkHit> hits;
  std::set<std::pair<std::string, std::int64_t>> places;
  std::set<std::string> texts;
  for (const auto& c : candidates) {
    if (hits.size() >= count) break;
    if (!places.emplace(c.path, c.pos).second) continue;  // another piece of a message already met
    auto message = reread_message(c);
    if (!message) continue;
    std::string text = shorten(*message, words);
    if (!texts.insert(text).second) continue;
    hits.push_back(
        TalkHit{"talk:" + std::to_string(c.id), c.at, c.project, c.role, c.path, std::move(text), c.session});
  }
  return hits;
}

std::string hit_title(const TalkHit& hit) {
  const std::string_view agent = is_codex_rollout(fs::path(hit.path)) ? "Codex" : "Claude Code";
  std::string_view date = hit.at;
  if (date.size() >= 10 && is_boundary(date, 10)) date = date.substr(0, 10);
  return std::string(agent) + " session " + std::string(date);
}

}  // namespace

std::vector<TalkHit> search_sessions(TalkIndex& index, const std::string& query,
                                     const std::optional<std::string>& project, std::optional<std::uint64_t> k) {
  const std::uint64_t count = k ? std::min(*k, kMostHits) : kDefaultHits;
  if (count == 0) return {};
  const auto typed = query_words(query);
  std::vector<SearchWord> words;
  std::vector<Candidate> candidates;
  {
    auto db = index.lock();
    if (!db) return {};  // no index (read-only, missing) or a poisoned lock: no hits
    words = searched_words(**db, typed);
    if (words.empty()) return {};
    candidates = gather_candidates(**db, words, project, count);
  }
  return talk_row_text(candidates, words, count);
}

Json talk_hits_json(const std::vector<TalkHit>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    Json item = Json::object();
    item["at"] = hit.at;
    item["id"] = hit.id;
    item["project"] = hit.project ? Json(*hit.project) : Json(nullptr);
    item["ref"] = hit.path;
    item["role"] = hit.role;
    item["source"] = Json{{"kind", "agent"}, {"title", hit_title(hit)}};
    item["text"] = hit.text;
    out.push_back(std::move(item));
  }
  return out;
}

Status register_session_search_commands(CommandTable& table) {
  return table.add(Command{.name = "search_sessions",
                           .runs = Runs::kTask,
                           .args = {{"query", ArgType::kText, {}},
                                    {"project", ArgType::kOptionalText, {}},
                                    {"k", ArgType::kOptionalCount, {}}},
                           .body = [](const CommandArgs& args) -> Result<Json> {
                             return talk_hits_json(search_sessions(*talk_index(), args.text("query"),
                                                                   args.optional_text("project"),
                                                                   args.optional_count("k")));
                           },
                           .answer = "SessionHit[]"});
}

}  // namespace korvel
