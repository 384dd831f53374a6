// CSV files cut into small groups of rows, each row written as
// "header: value" pairs.
#pragma once

#include <string_view>
#include <vector>

#include "sources/chunk.h"

namespace korvel {

// Reads `content` as CSV (comma, '"' quoting with "" for a quote, records
// ending at "\n", "\r\n" or a lone "\r", blank lines skipped, records of any
// length) with the first record as the header row, and groups the rows: a
// row joins the open chunk while the chunk's text plus the row's stays within
// 1400 bytes and the row begins fewer than 8 lines after the chunk's first.
// A row's text is its non-empty trimmed values as "{header}: {value}" joined
// with " · " ("Column" where the header row is short); empty rows are
// skipped. line_start is the 1-based line the first row begins on, line_end
// the line the last row ends on. A header that is not valid UTF-8 gives no
// chunks; a record that is not valid UTF-8 is skipped. Never fails.
std::vector<Chunk> chunk_csv(std::string_view content);

}  // namespace korvel
