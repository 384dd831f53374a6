// Reading a window of numbered lines of one file inside an added folder, so
// that a hit of the searches can be looked at in its surroundings.
//
// The command `read_source` and the MCP tool `read_file` run `read_source`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

inline constexpr std::uint64_t kReadWindowLines = 200;          // without `end`: start .. start + 199
inline constexpr std::uint64_t kReadMaxLines = 300;             // `end` is kept at most start + 299
inline constexpr std::size_t kReadTextBytes = 24000;            // no line is started past this many bytes
inline constexpr std::size_t kReadFileBytes = 2 * 1024 * 1024;  // larger text files are refused

struct SourceWindow {
  std::string path;                    // absolute, or relative to the working folder
  std::optional<std::uint64_t> start;  // first line, 1-based; none or 0: 1
  std::optional<std::uint64_t> end;    // last line, inclusive; none: start + 199
};

// Answers {"id": "local:{resolved path}:{first}", "lines": "{first}-{last
// written}", "source": {"kind": "local", "ref": resolved path, "title": file
// name}, "text": each line as "{:>5}  {}\n", "total_lines": n}; a window
// that starts past the last line writes none: empty text, "lines"
// "{first}-{first}". The path is resolved (links, "." and ".."); it must lie
// in an added folder (compared component by component with the stored path)
// with no component below that folder starting with "."; a PDF is read as
// its whole extracted text, any other file must be a regular file of at most
// 2 MiB and is decoded as UTF-8 with invalid bytes replaced. Fails, checked
// in this order, with "{path} does not exist", kPoisonedLock, "That file is
// not in a folder Korvel was given.", "Korvel does not read hidden files.",
// "PDF error: {reason}", the file's error text ("{path}: {reason}", for a
// folder or anything else that is not a regular file too), or for a larger
// file "That file is too large to read whole; grep it instead." where
// grep_sources searches it (grep_reach), "That file is too large to read
// whole, and grep skips it as a binary file: Korvel cannot show its text."
// where grep skips it as binary, else "That file is too large to read whole,
// and grep does not search it: Korvel did not index it." Takes the index lock
// only while the folders are listed (and, for a file too large, while its
// row is looked up). Requires: the index lock not held.
[[nodiscard]] Result<Json> read_source(const StoreAccess& store_access, const SourceWindow& window);

}  // namespace korvel
