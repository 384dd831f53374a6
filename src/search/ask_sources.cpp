#include "search/ask_sources.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/launch_log.h"
#include "base/text.h"
#include "base/threads.h"
#include "local/store.h"
#include "search/folder_file.h"
#include "base/fts_rank.h"
#include "search/project_roots.h"
#include "search/source_hit.h"
#include "search/sqlite_columns.h"
#include "search/vector_rank.h"
#include "sources/csv_chunker.h"
#include "sources/file_types.h"
#include "sources/pdf_text.h"
#include "sources/roots.h"

namespace korvel {
namespace {

constexpr std::size_t kRankOffset = 60;

// The reciprocal-rank term of 0-based position i: 1 / ((i + 60) + 1), in
// 32-bit floats step by step.
float rank_term(std::size_t position) {
  float sum = static_cast<float>(position) + static_cast<float>(kRankOffset);
  sum = sum + 1.0f;
  return 1.0f / sum;
}

// Fused scores by chunk, remembering the order in which chunks were first
// seen (vector leg first) so that equal scores come out in a fixed order.
class FusedScores {
 public:
  void add(std::int64_t chunk, std::size_t position) {
    auto [it, fresh] = at_.try_emplace(chunk, scores_.size());
    if (fresh) scores_.push_back({chunk, 0.0f});
    scores_[it->second].second += rank_term(position);
  }

  // Highest first in the total order of floats; equal scores as first seen.
  std::vector<std::pair<std::int64_t, float>> ordered() const {
    auto out = scores_;
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return total_order_less(b.second, a.second); });
    return out;
  }

 private:
  std::vector<std::pair<std::int64_t, float>> scores_;
  std::unordered_map<std::int64_t, std::size_t> at_;
};

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Collects the chunk rowids of the given roots' files into `chunks`.
Status project_chunks(Db& db, const std::vector<std::string>& roots, std::unordered_set<std::int64_t>& chunks) {
  auto stmt = db.prepare("SELECT c.rowid FROM chunks c JOIN files f ON f.id = c.file WHERE f.root IN (" +
                         placeholders(roots.size()) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = check_parameter_count(*stmt, static_cast<int>(roots.size())); !st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < roots.size(); ++i) stmt->bind(static_cast<int>(i + 1), roots[i]);
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    chunks.insert(stmt->int64(0));
  }
}

// The folders one search covers, read under the index lock.
struct SearchRoots {
  std::vector<std::string> every_root;            // every added folder
  std::optional<std::vector<std::string>> roots;  // with a project: its folders

  bool nothing() const { return roots && roots->empty(); }  // a project that names no folder
};

SearchRoots search_roots(IndexData& index, const std::optional<std::string>& project) {
  SearchRoots scope;
  scope.every_root = list_root_paths(index.db);
  if (project) scope.roots = roots_of_project(scope.every_root, *project);
  return scope;
}

// What the vector leg scans, taken under the index lock and used after it is
// released: the table is an immutable snapshot, the chunk set a copy.
struct VectorLeg {
  ChunkVectorTable table;
  std::optional<std::unordered_set<std::int64_t>> chunks;  // with a project: its chunks
  std::shared_ptr<EmbeddingModel> model;                   // none: there are no vectors to rank

  const std::unordered_set<std::int64_t>* only() const { return chunks ? &*chunks : nullptr; }
};

bool has_vectors(const ChunkVectorTable& table, const std::unordered_set<std::int64_t>* only) {
  if (!only) return !table.empty();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (only->contains(table.chunk(i))) return true;
  }
  return false;
}

Result<VectorLeg> vector_leg(IndexData& index, const SearchRoots& scope) {
  VectorLeg leg;
  if (scope.roots) {
    leg.chunks.emplace();
    if (auto st = project_chunks(index.db, *scope.roots, *leg.chunks); !st) return std::unexpected(st.error());
  }
  if (!has_vectors(index.vectors, leg.only())) return leg;
  leg.table = index.vectors;
  leg.model = index.model;  // none: no vector leg
  return leg;
}

// The vector leg: the 30 vectors nearest the embedded question.
void fuse_vectors(const VectorLeg& leg, const Vector& question, FusedScores& fused) {
  auto top = rank_vectors(leg.table, question, leg.only(), kCandidatesPerRanking);
  for (std::size_t i = 0; i < top.size(); ++i) fused.add(top[i].chunk, i);
}

// The full-text leg: the 30 best rows of chunks_fts by bm25, best first. A
// term asked several times is searched once and ranked as asked (see
// fts_rank.h).
Result<std::vector<std::int64_t>> full_text_rows(Db& db, std::string_view query,
                                                 const std::vector<std::string>* roots) {
  const std::size_t root_count = roots ? roots->size() : 0;
  const RankedTerms terms = ranked_terms(query_terms(query));
  std::string sql = full_text_sql(root_count);
  if (terms.repeats()) {
    if (auto st = register_repeat_rank(db); !st) return std::unexpected(st.error());
    sql.insert(sql.find(" ORDER BY"), " AND chunks_fts.rank MATCH :rank");
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  const int parameters = static_cast<int>(1 + root_count + (terms.repeats() ? 1 : 0));
  if (auto st = check_parameter_count(*stmt, parameters); !st) return std::unexpected(st.error());
  stmt->bind(1, terms.distinct.empty() ? std::string("\"\"") : fts_match_expression(terms.distinct, " OR "));
  for (std::size_t i = 0; i < root_count; ++i) stmt->bind(static_cast<int>(i + 2), (*roots)[i]);
  if (terms.repeats()) stmt->bind(parameters, repeat_rank(terms));
  std::vector<std::int64_t> rows;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) return rows;  // a stepping error ends the list with the rows read so far
    rows.push_back(stmt->int64(0));  // an FTS5 rowid is always an integer
  }
}

// The full-text leg of one search, under the index lock of its own: the
// folders are read afresh, since they may have come or gone since the
// search began. No rows for a project that names no folder.
Result<std::vector<std::int64_t>> full_text_leg(Store& store, const SourceQuery& query) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  const SearchRoots scope = search_roots(**index, query.project);
  if (scope.nothing()) return std::vector<std::int64_t>{};
  return full_text_rows((*index)->db, query.query, scope.roots ? &*scope.roots : nullptr);
}

struct Hit {
  std::string path;
  std::optional<std::uint32_t> line_start, line_end;
  float fused = 0.0f;
  std::string text;  // read once the index lock is released
};

// The hit of one chunk, or none when its row is gone or unreadable.
std::optional<Hit> look_up(Db& db, std::int64_t chunk, float fused) {
  auto cached = db.cached(
      "SELECT f.path, f.root, f.source_kind, c.line_start, c.line_end, c.anchor FROM chunks c JOIN files f ON f.id "
      "= c.file WHERE c.rowid = ?1");
  if (!cached) return std::nullopt;  // skipped: the hit does not count
  Statement* stmt = cached->get();
  stmt->bind(1, chunk);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;  // a chunk deleted since its vector was loaded
  auto path = text_column(*stmt, 0);
  auto root = text_column(*stmt, 1);
  auto kind = text_column(*stmt, 2);
  auto start = nullable_line_column(*stmt, 3);
  auto end = nullable_line_column(*stmt, 4);
  auto anchor = nullable_text_column(*stmt, 5);
  if (!path || !root || !kind || !start.ok || !end.ok || !anchor.ok) return std::nullopt;
  return Hit{*path, start.value, end.value, fused, {}};
}

Json hit_json(const Hit& hit, float best) {
  float score = std::clamp(hit.fused / best, 0.0f, 1.0f);
  Json out = Json::object();
  out["id"] = local_hit_id(hit.path, hit.line_start.value_or(0));
  out["keys"] = Json::array({std::string(path_title(hit.path))});
  out["score"] = static_cast<double>(score);
  out["source"] = local_source(hit.path);
  out["text"] = hit.text;
  return out;
}

std::string csv_chunk_text(const std::vector<Chunk>& chunks, std::uint32_t start, std::uint32_t end) {
  for (const auto& chunk : chunks) {
    if (chunk.line_start == start && chunk.line_end == end) return chunk.text;
  }
  return {};  // the file changed: no chunk has these lines any more
}

std::string pdf_chunk_text(const std::vector<std::string>& pages, std::uint32_t page) {
  std::size_t index = page == 0 ? 0 : page - 1;
  if (index >= pages.size()) return {};
  return std::string(trimmed_prefix(pages[index], kHitTextChars));
}

// Lines first..last (1-based, inclusive) of `lines`, joined, trimmed and cut.
std::string line_chunk_text(const std::vector<std::string_view>& lines, std::uint64_t first, std::uint64_t last) {
  std::string joined;
  for (std::uint64_t n = first; n <= last && n <= lines.size(); ++n) {
    if (n > first) joined += '\n';
    joined.append(lines[n - 1]);
  }
  return std::string(trimmed_prefix(joined, kHitTextChars));
}

// The texts of `spans` in the CSV, PDF or text file `bytes` of `path`. The
// file is cut, extracted or decoded once for all of them: a PDF's pages come
// from a child process, which would otherwise start again for each hit.
std::vector<std::string> texts_of_file(const std::string& path, const std::string& bytes,
                                       const std::vector<ChunkSpan>& spans) {
  std::vector<std::string> out;
  out.reserve(spans.size());
  const std::string ext = lower_ascii(file_extension(path).value_or(""));
  if (ext == "csv") {
    const auto chunks = chunk_csv(bytes);
    for (const auto& span : spans)
      out.push_back(csv_chunk_text(chunks, span.line_start.value_or(0), span.line_end.value_or(0)));
    return out;
  }
  if (ext == "pdf") {
    const auto pages = pdf_pages(bytes);
    for (const auto& span : spans) out.push_back(pdf_chunk_text(pages, span.line_start.value_or(0)));
    return out;
  }
  // The text is decoded as the import decoded it (an invalid byte replaced),
  // so a hit found in a file with a stray byte still shows its lines.
  const std::string text = lossy_utf8(bytes);
  const auto lines = split_line_views(text);
  for (const auto& span : spans) {
    // Chunk line ranges are inclusive; the first section of a text starts at 0.
    const std::uint64_t first = std::max<std::uint64_t>(span.line_start.value_or(0), 1);
    const std::uint64_t last = std::max<std::uint64_t>(span.line_end.value_or(UINT32_MAX), first);
    out.push_back(line_chunk_text(lines, first, last));
  }
  return out;
}

}  // namespace

std::vector<std::string> chunk_texts(const std::string& path, const std::vector<ChunkSpan>& spans,
                                     const std::vector<std::string>& roots) {
  auto bytes = read_folder_file(path, roots, HiddenFiles::kRead);
  // An unreadable or refused file shows empty texts; the hits stay.
  if (!bytes) return std::vector<std::string>(spans.size());
  return texts_of_file(path, bytes->bytes, spans);
}

std::string chunk_text(const std::string& path, std::optional<std::uint32_t> line_start,
                       std::optional<std::uint32_t> line_end, const std::vector<std::string>& roots) {
  return chunk_texts(path, {ChunkSpan{line_start, line_end}}, roots).front();
}

std::vector<std::string> query_terms(std::string_view query) { return query_words(query); }

std::string source_match_text(std::string_view query) {
  auto terms = query_terms(query);
  if (terms.empty()) return "\"\"";
  return fts_match_expression(terms, " OR ");
}

std::string full_text_sql(std::size_t roots) {
  std::string sql = "SELECT chunks_fts.rowid FROM chunks_fts";
  if (roots > 0) {
    sql +=
        " JOIN chunks c ON c.rowid = chunks_fts.rowid JOIN files f ON f.id = c.file WHERE chunks_fts MATCH ?1 AND "
        "f.root IN (" +
        placeholders(roots) + ")";
  } else {
    sql += " WHERE chunks_fts MATCH ?1";
  }
  return sql + " ORDER BY chunks_fts.rank LIMIT 30";
}

// Each hit's text, from its file: each file is read once for all its hits,
// the files side by side, the first on the calling thread and the others
// offered to the pool.
void read_hit_texts(std::vector<Hit>& hits, const std::vector<std::string>& roots) {
  std::vector<std::string> paths;                                // in the order of their first hit
  std::unordered_map<std::string, std::vector<std::size_t>> of;  // path -> its hits
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto [it, fresh] = of.try_emplace(hits[i].path);
    if (fresh) paths.push_back(hits[i].path);
    it->second.push_back(i);
  }
  auto read = [&hits, &roots, &of](const std::string& path) {
    std::vector<ChunkSpan> spans;
    for (std::size_t i : of.at(path)) spans.push_back({hits[i].line_start, hits[i].line_end});
    return chunk_texts(path, spans, roots);
  };
  std::vector<std::unique_ptr<OfferedJob<std::vector<std::string>>>> others;
  for (std::size_t p = 1; p < paths.size(); ++p) {
    others.push_back(
        std::make_unique<OfferedJob<std::vector<std::string>>>([&read, &path = paths[p]] { return read(path); }));
  }
  for (std::size_t p = 0; p < paths.size(); ++p) {
    std::vector<std::string> texts = p == 0 ? read(paths[0]) : others[p - 1]->get();
    const auto& at = of.at(paths[p]);
    for (std::size_t k = 0; k < at.size(); ++k) hits[at[k]].text = std::move(texts[k]);
  }
}

Result<Json> ask_sources(Store& store, const SourceQuery& query) {
  const std::uint64_t k = query.k.value_or(kDefaultSourceHits);
  // The index lock is held only for short reads: embedding the question,
  // scanning the vectors (a snapshot of the table) and re-reading the files
  // happen without it, so imports, the watcher and grep never wait on a slow
  // search. The full-text leg takes it on its own while the question is
  // embedded.
  VectorLeg leg;
  {
    auto index = store.index.lock();
    if (!index) return std::unexpected(index.error());
    const SearchRoots scope = search_roots(**index, query.project);
    if (k == 0 || scope.nothing()) return Json::array();
    auto taken = vector_leg(**index, scope);
    if (!taken) return std::unexpected(taken.error());
    leg = std::move(*taken);
  }
  FusedScores fused;
  Result<std::vector<std::int64_t>> text_rows;
  if (leg.model) {
    // The full-text leg needs no question vector: it runs beside the embedding.
    OfferedJob<Result<std::vector<std::int64_t>>> text_leg([&] { return full_text_leg(store, query); });
    auto question = embed_one(*leg.model, kQueryPrefix, query.query);
    if (!question) {
      launch_log("search: the question could not be embedded, no answer given: " + question.error().message);
      return std::unexpected(question.error());
    }
    fuse_vectors(leg, *question, fused);
    text_rows = text_leg.get();
  } else {
    text_rows = full_text_leg(store, query);
  }
  if (!text_rows) return std::unexpected(text_rows.error());
  for (std::size_t position = 0; position < text_rows->size(); ++position) fused.add((*text_rows)[position], position);

  std::vector<Hit> hits;
  std::vector<std::string> every_root;  // what a hit's file may be read from
  {
    auto index = store.index.lock();
    if (!index) return std::unexpected(index.error());
    IndexData& data = **index;
    SearchRoots scope = search_roots(data, query.project);  // afresh: folders may have come or gone meanwhile
    if (scope.nothing()) return Json::array();
    every_root = std::move(scope.every_root);
    for (const auto& [chunk, score] : fused.ordered()) {
      if (hits.size() >= k) break;
      if (auto hit = look_up(data.db, chunk, score)) hits.push_back(std::move(*hit));
    }
  }
  read_hit_texts(hits, every_root);

  const float best = !hits.empty() && hits.front().fused > 0.0f ? hits.front().fused : 1.0f;
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit, best));
  return out;
}

Result<Json> ask_sources(const StoreAccess& store_access, const SourceQuery& query) {
  auto opened = store_access.get();
  if (!opened) return std::unexpected(opened.error());
  return ask_sources(**opened, query);
}

}  // namespace korvel
