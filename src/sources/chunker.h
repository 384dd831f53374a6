// The file chunker: one file of a source folder becomes an ordered list of
// chunks plus one embedding vector per chunk.
//
// The kind of a file follows from its extension alone (file_kind in
// file_types.h). Cutting is
// deterministic: the search re-cuts files to show a hit, so the same bytes
// must always give the same chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local/embedding.h"
#include "sources/chunk.h"
#include "sources/file_types.h"
#include "sources/vault.h"

namespace korvel {

// What `chunk_file` answers: chunks and, in the same order, one vector per
// chunk (empty for code chunks, which are never embedded).
struct FileChunks {
  std::vector<Chunk> chunks;
  std::vector<Vector> vectors;
};

// Cuts one file by its kind and embeds every non-code chunk in one
// `embed_texts` call. Sets the thread's quiet-panics flag while it works and
// restores it on every way out. Fails only with the error of `embed_texts`
// or of a PDF extractor that could not start or ran out of time (the chunks
// are then dropped; nothing is stored, so the file is tried again). Anything unexpected while cutting (an
// exception, a crashed PDF extractor) is logged as "index: <path>, could not
// be read; skipped until it changes" and answered as success with no chunks,
// so the caller stores the file's hash and does not cut it again until it
// changes. Takes no store lock; may run on any thread.
[[nodiscard]] Result<FileChunks> chunk_file(EmbeddingModel& model, std::string_view path, std::string_view content,
                                            const VaultInfo& vault);

// chunk_file in two halves, for callers that cut on several threads and
// embed on one: `cut_file` cuts (vectors left empty) and `embed_chunks` fills
// the vectors of what it cut. Together they answer exactly what chunk_file
// answers, failures and log lines included. Both take no store lock and may
// run on any thread; cut_file runs one tree-sitter parser per thread.
[[nodiscard]] Result<FileChunks> cut_file(std::string_view path, std::string_view content, const VaultInfo& vault);
[[nodiscard]] Result<FileChunks> embed_chunks(EmbeddingModel& model, std::string_view path, FileChunks cut);

// Cuts a text into sections at heading lines (first byte '#') once at least
// 700 bytes are collected. The first section starts at line 0; a section cut
// at a heading starts at that heading's 1-based line number and ends at the
// 1-based number of its last line. Invalid UTF-8 is the caller's business
// (chunk_file replaces it first).
std::vector<Chunk> chunk_text(std::string_view text);

// Closes one section: joins `lines` with "\n", trims white space and, unless
// empty, appends the chunk with its label and the first " ^block-id" anchor.
// An empty section adds nothing (its label is dropped).
void push_section(std::vector<Chunk>& chunks, const std::vector<std::string_view>& lines,
                  std::optional<std::string> label, std::uint32_t line_start, std::uint32_t line_end);

// Cuts a Markdown note: `chunk_text` of its body with lines shifted by the
// front matter, each chunk prefixed with the note's terms line (date, linked
// names, #tags, type/status/project) and labelled by the note's date when it
// has no heading. A note with terms but no body text gives one chunk of the
// terms line alone.
std::vector<Chunk> chunk_markdown(std::string_view path, std::string_view content, const VaultInfo& vault);

}  // namespace korvel
