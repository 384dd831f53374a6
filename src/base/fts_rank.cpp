#include "base/fts_rank.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace korvel {
namespace {

constexpr const char* kFunction = "korvel_bm25";

// What one query's ranking needs, worked out on its first row.
struct RankData {
  double avgdl = 0.0;
  std::vector<double> idf;   // per phrase
  std::vector<double> freq;  // per phrase, for the current row
  std::vector<int> asked;    // per term as asked: its phrase
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// "0,1,0" to {0, 1, 0}; false when it is not such a list of phrases.
bool parse_asked(std::string_view text, int phrases, std::vector<int>& out) {
  while (!text.empty()) {
    int phrase = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), phrase);
    if (ec != std::errc() || phrase < 0 || phrase >= phrases) return false;
    out.push_back(phrase);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty()) {
      if (text.front() != ',') return false;
      text.remove_prefix(1);
    }
  }
  return true;
}

// The table's figures and every phrase's IDF, as bm25 works them out.
int make_rank_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value* asked, RankData& data) {
  const int phrases = api->xPhraseCount(fts);
  const unsigned char* text = sqlite3_value_text(asked);
  if (!text || !parse_asked(reinterpret_cast<const char*>(text), phrases, data.asked)) return SQLITE_ERROR;
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  data.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  data.idf.resize(static_cast<std::size_t>(phrases));
  data.freq.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    data.idf[static_cast<std::size_t>(i)] = idf <= 0.0 ? 1e-6 : idf;  // a term in over half the rows
  }
  return SQLITE_OK;
}

// bm25 with k1 = 1.2 and b = 0.75 and every column weighing 1, the phrase
// shares added once per term as asked.
void repeat_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count,
                 sqlite3_value** values) {
  const double k1 = 1.2, b = 0.75;
  auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
  if (!data) {
    auto fresh = std::make_unique<RankData>();
    int rc = count == 1 ? make_rank_data(api, fts, values[0], *fresh) : SQLITE_ERROR;
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    data = fresh.get();
    rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<RankData*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);  // SQLite has deleted it
  }
  std::fill(data->freq.begin(), data->freq.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) data->freq[static_cast<std::size_t>(phrase)] += 1.0;
  }
  int row_tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const double d = row_tokens;
  double score = 0.0;
  for (int phrase : data->asked) {
    const double f = data->freq[static_cast<std::size_t>(phrase)];
    const double idf = data->idf[static_cast<std::size_t>(phrase)];
    score += idf * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / data->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);  // on failure `api` stays null, reported by the caller
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

RankedTerms ranked_terms(const std::vector<std::string>& terms) {
  RankedTerms out;
  std::unordered_map<std::string, std::size_t> seen;
  for (const auto& term : terms) {
    auto [it, fresh] = seen.try_emplace(term, out.distinct.size());
    if (fresh) out.distinct.push_back(term);
    out.asked.push_back(it->second);
  }
  return out;
}

std::string repeat_rank(const RankedTerms& terms) {
  std::string out = std::string(kFunction) + "('";
  for (std::size_t i = 0; i < terms.asked.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(terms.asked[i]);
  }
  return out + "')";
}

Status register_repeat_rank(Db& db) {
  static char registered;  // its address marks a connection that has the function
  if (sqlite3_get_clientdata(db.raw(), kFunction) == &registered) return {};
  fts5_api* api = fts5_of(db.raw());
  if (!api) return fail("full-text search is not available on the index");
  int rc = api->xCreateFunction(api, kFunction, nullptr, &repeat_bm25, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.raw(), rc));
  rc = sqlite3_set_clientdata(db.raw(), kFunction, &registered, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.raw(), rc));
  return {};
}

}  // namespace korvel
