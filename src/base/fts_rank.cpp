#include "base/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <ranges>
#include <cmath>
#include <unordered_map>

namespace korvel {
namespace {

constexpr const char* kFunction = "korvel_bm25";

// A phrase asked `times` times in a row.
struct AskedRun {
  int phrase = 0;
  std::uint64_t times = 0;
};

// What one query's ranking needs, worked out on its first row.
struct RankData {
  double avgdl = 0.0;
  std::vector<double> idf;                          // per phrase
  std::vector<AskedRun> runs;                       // the terms as asked, a repeat in a row folded into its run
  std::vector<std::vector<std::uint32_t>> runs_of;  // per phrase: its runs, by index into `runs`
  std::vector<std::uint64_t> asked;                 // per phrase: how often it was asked
  // For the current row:
  std::vector<double> freq;           // per phrase; 0 outside `present`
  std::vector<double> share;          // per phrase in `present`
  std::vector<std::size_t> present;   // the phrases the row holds
  std::vector<std::uint32_t> listed;  // scratch: the runs of those phrases, in order
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// "0,1,1,0" to the runs {0 once, 1 twice, 0 once}; false when it is not
// such a list of phrases.
bool parse_asked(std::string_view text, int phrases, std::vector<AskedRun>& out) {
  while (!text.empty()) {
    int phrase = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), phrase);
    if (ec != std::errc() || phrase < 0 || phrase >= phrases) return false;
    if (out.empty() || out.back().phrase != phrase) out.push_back(AskedRun{phrase, 0});
    ++out.back().times;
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
  if (!text || !parse_asked(reinterpret_cast<const char*>(text), phrases, data.runs)) return SQLITE_ERROR;
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  data.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  data.idf.resize(static_cast<std::size_t>(phrases));
  data.freq.resize(static_cast<std::size_t>(phrases));
  data.share.resize(static_cast<std::size_t>(phrases));
  data.runs_of.resize(static_cast<std::size_t>(phrases));
  data.asked.resize(static_cast<std::size_t>(phrases));
  for (std::size_t i = 0; i < data.runs.size(); ++i) {
    const auto phrase = static_cast<std::size_t>(data.runs[i].phrase);
    data.runs_of[phrase].push_back(static_cast<std::uint32_t>(i));
    data.asked[phrase] += data.runs[i].times;
  }
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    data.idf[static_cast<std::size_t>(i)] = idf <= 0.0 ? 1e-6 : idf;  // a term in over half the rows
  }
  return SQLITE_OK;
}

// Adds the shares of the runs in `order` (indices into data.runs, ascending)
// whose phrase the row holds, a phrase's runs that meet once the others are
// passed over added as one.
template <class Runs>
double sum_of_runs(const RankData& data, const Runs& order) {
  double score = 0.0;
  std::size_t phrase = 0;
  std::uint64_t times = 0;
  auto flush = [&] {
    const double share = data.share[phrase];
    if (times <= 4) {
      for (std::uint64_t i = 0; i < times; ++i) score += share;
    } else {
      score = repeated_sum(score, share, times);
    }
  };
  for (const auto& index : order) {
    const AskedRun& run = data.runs[static_cast<std::size_t>(index)];
    const auto p = static_cast<std::size_t>(run.phrase);
    if (data.freq[p] == 0.0) continue;
    if (times > 0 && p != phrase) {
      flush();
      times = 0;
    }
    phrase = p;
    times += run.times;
  }
  if (times > 0) flush();
  return score;
}

// The row's score: its phrases' shares added once per term as asked. A
// phrase absent from the row adds nothing (x + 0 is x), so its terms are
// passed over: a row holding one phrase adds that phrase's share once per
// time asked in one go; a row holding several walks their runs (gathered
// when they are few beside all runs).
double row_score(RankData& data) {
  if (data.present.empty()) return 0.0;
  if (data.present.size() == 1) {
    const std::size_t phrase = data.present.front();
    return repeated_sum(0.0, data.share[phrase], data.asked[phrase]);
  }
  std::size_t count = 0;
  for (std::size_t phrase : data.present) count += data.runs_of[phrase].size();
  if (count * 8 >= data.runs.size()) return sum_of_runs(data, std::views::iota(std::size_t{0}, data.runs.size()));
  data.listed.clear();
  for (std::size_t phrase : data.present) {
    data.listed.insert(data.listed.end(), data.runs_of[phrase].begin(), data.runs_of[phrase].end());
  }
  std::sort(data.listed.begin(), data.listed.end());
  return sum_of_runs(data, data.listed);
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
  for (std::size_t phrase : data->present) data->freq[phrase] = 0.0;
  data->present.clear();
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    const auto p = static_cast<std::size_t>(phrase);
    if (data->freq[p] == 0.0) data->present.push_back(p);
    data->freq[p] += 1.0;
  }
  int row_tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const double d = row_tokens;
  for (std::size_t phrase : data->present) {
    const double f = data->freq[phrase];
    data->share[phrase] = data->idf[phrase] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / data->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * row_score(*data));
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

double repeated_sum(double sum, double x, std::uint64_t times) {
  constexpr std::uint64_t kBinadeSteps = std::uint64_t{1} << 53;  // a binade holds 2^52 doubles from 2^52 ulps on
  while (times > 0) {
    if (x == 0.0) return sum;
    int exponent = 0;
    (void)std::frexp(sum, &exponent);              // sum = m * 2^exponent, m in [0.5, 1)
    const double top = std::ldexp(1.0, exponent);  // the first double past sum's binade
    // Zero, a tiny sum, or a step that may leave the binade: one addition.
    if (sum < 0x1p-900 || x >= top - sum) {
      sum += x;
      --times;
      continue;
    }
    const double ulp = std::ldexp(1.0, exponent - 53);
    double whole = 0.0;
    const double part = std::modf(x / ulp, &whole);  // exact: ulp is a power of two
    const auto m = static_cast<std::uint64_t>(sum / ulp);
    const auto q = static_cast<std::uint64_t>(whole);
    // Each step adds `step` ulps while the exact sum stays in the binade; a
    // tie goes to the even neighbour, which from an even m is the same step
    // every time (from an odd m the first step is taken on its own).
    std::uint64_t step = part < 0.5 ? q : q + 1;
    if (part == 0.5) {
      if (m % 2 != 0) {
        sum += x;
        --times;
        continue;
      }
      step = q + q % 2;
    }
    if (step == 0) return sum;  // x is below half an ulp here, and ulps only grow
    if (m + q + 1 > kBinadeSteps) {
      sum += x;
      --times;
      continue;
    }
    const std::uint64_t fit = (kBinadeSteps - m - q - 1) / step + 1;
    const std::uint64_t taken = std::min(times, fit);
    sum = static_cast<double>(m + taken * step) * ulp;  // at most 2^53 ulps: exact
    times -= taken;
  }
  return sum;
}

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
