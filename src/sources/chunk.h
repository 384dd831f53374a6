// One passage cut from a source file, as the chunkers produce it and the
// index stores it (one row of chunks, one row of chunks_fts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

struct Chunk {
  std::string text;                   // what the full-text index and the model see
  std::optional<std::string> label;   // heading, node kind, date or "page N"; NULL when absent
  std::optional<std::string> anchor;  // block id ("^id"), Markdown and plain text only
  std::uint32_t line_start = 0;       // by kind: 0- or 1-based first line, or the page number
  std::uint32_t line_end = 0;         // by kind: last line, or the page number

  bool operator==(const Chunk&) const = default;
};

}  // namespace korvel
