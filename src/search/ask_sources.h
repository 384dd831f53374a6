// Hybrid source search: the chunks of the user's folders that best fit a
// question, from a full-text ranking (FTS5 bm25 over chunks_fts) and a vector
// ranking (dot product of the query embedding with the chunk vectors in
// memory), merged by reciprocal rank and re-read from the files on disk.
//
// The command `ask_sources` and the MCP tool `search` run `ask_sources`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/query_words.h"
#include "base/result.h"

namespace korvel {

class Store;
class StoreAccess;

inline constexpr std::uint64_t kDefaultSourceHits = 6;
inline constexpr std::size_t kCandidatesPerRanking = 30;
inline constexpr std::size_t kHitTextChars = 400;

struct SourceQuery {
  std::string query;
  std::optional<std::uint64_t> k;      // none: kDefaultSourceHits
  std::optional<std::string> project;  // a folder path or a display name; none: every folder
};

// Answers a JSON array of SourceHit objects, best first, at most k and never
// more than 60: {"id": "local:{path}:{line start}", "keys": [title],
// "score": fused score / best fused score, "source": {"kind": "local",
// "ref": path, "title": last path component}, "text": the chunk re-read}.
// k = 0, or a project that names no folder, answers [] without embedding.
// When the vectors to rank are none (a project's folders or the whole index
// hold no embedded chunk) the query is not embedded and the full-text
// ranking answers alone. Fails with kPoisonedLock, the SQLite error of the
// candidate or full-text statement, or the embedding error (also written to
// the launch log, "search: ..."). Takes the index lock twice for short
// reads (the folders, a project's chunks and a snapshot of the vector
// table; then the full-text ranking and the hits' rows) and holds no lock
// while the question is embedded, the snapshot is scanned or the files are
// re-read. A repeated word is searched once (fts_rank.h).
// Requires: the index lock not held.
[[nodiscard]] Result<Json> ask_sources(Store& store, const SourceQuery& query);

// ask_sources on `store_access`'s store (opened on first use; its error
// answered as it stands).
[[nodiscard]] Result<Json> ask_sources(const StoreAccess& store_access, const SourceQuery& query);

// The search terms of a question: split at every character that is neither
// alphabetic nor numeric, pieces under 2 bytes dropped, each lower-cased with
// the full Unicode mapping; order and repeats kept.
std::vector<std::string> query_terms(std::string_view query);

// The MATCH text of a question: its terms joined with " OR ", or the empty
// phrase "\"\"" when it has none.
std::string source_match_text(std::string_view query);

// The full-text statement: with `roots` > 0 narrowed to that many folders
// bound as ?2, ?3, ...; ?1 is the MATCH text.
std::string full_text_sql(std::size_t roots);

// The text a hit shows, re-read from the file (never fails; empty when the
// file cannot be read or resolves outside every one of `roots`, every added
// folder; a hidden file inside one is read, as it was indexed). CSV
// (extension compared ignoring ASCII case): the chunk that chunk_csv gives
// with the same line pair (absent = 0). PDF: page `line_start` (1 when absent
// or 0), trimmed, first 400 characters. Other files, as UTF-8 with invalid
// bytes replaced: the lines from max(line_start, 1) to line_end inclusive
// (at least one line; to the end when line_end is absent), joined with
// "\n", trimmed, first 400 characters.
std::string chunk_text(const std::string& path, std::optional<std::uint32_t> line_start,
                       std::optional<std::uint32_t> line_end, const std::vector<std::string>& roots);

// The line pair of a chunk, as the index stores it.
struct ChunkSpan {
  std::optional<std::uint32_t> line_start, line_end;
};

// chunk_text of each span, in order, with the file read once (and a PDF's
// pages extracted once) for all of them.
std::vector<std::string> chunk_texts(const std::string& path, const std::vector<ChunkSpan>& spans,
                                     const std::vector<std::string>& roots);

}  // namespace korvel
