// What the pages change about a kept call after it ended: its title, the
// summary they got from the service, and the transcript they rebuilt from
// the call's recording. Every edit acts only on calls whose sessions row has
// keep = 1, under the timeline lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

// A title keeps at most this many characters after trimming.
inline constexpr size_t kCallTitleMax = 80;
// A summary holds at most this many lines and this many bytes of JSON text.
inline constexpr size_t kSummaryLinesMax = 3;
inline constexpr size_t kSummaryBytesMax = 64000;

// One line of a rebuilt transcript, as the pages send it: an object with
// speaker, name, text, startMs and endMs, or an array of those five values.
struct CleanSegment {
  std::string speaker;              // "me" or "them" (checked by the replacement)
  std::optional<std::string> name;  // the other speaker's name
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// Reads a JSON array of clean segments. Fails with a reason naming the
// segment when the value is not an array, or an element is neither an object
// with string speaker and text, integer startMs and endMs (64-bit signed)
// and a string or null name (other keys ignored), nor an array of exactly
// those five values in that order.
[[nodiscard]] Result<std::vector<CleanSegment>> read_clean_segments(const Json& value);

// Renames a kept call: the title trimmed of Unicode white space and cut to
// kCallTitleMax characters. Answers true whether or not a kept call had that
// id; "A call needs a title" when nothing is left (the store is not touched).
[[nodiscard]] Result<Json> call_title_put(const StoreAccess& store_access, const std::string& id,
                                          const std::string& title);

// Stores `lines` as the kept call's summary: compact JSON with every object's
// keys in byte order. "Invalid call summary" (nothing stored) unless there
// are at most three lines, the text is at most 64000 bytes and every line is
// an object with a string "text" and an integer "atMs" from 0 to the largest
// 64-bit signed value. Answers null; a call that is unknown or not kept gets
// no row.
[[nodiscard]] Result<Json> call_summary_put(const StoreAccess& store_access, const std::string& id, const Json& lines);

// The kept call's stored summary as JSON, or null when there is none. A
// stored text that is not JSON fails with the reader's error.
[[nodiscard]] Result<Json> call_summary_get(const StoreAccess& store_access, const std::string& id);

// Replaces the call's transcript with `segments` (ids r0, r1, ... in order,
// texts trimmed), drops its summary and marks it cleaned, in one transaction;
// then removes the call's audio pieces and logs the replacement. Answers
// true, or false when the call is not kept (nothing changes). Fails with
// "Invalid transcript" for an empty list or a speaker other than "me" or
// "them" (before the store is touched), "Call not found" when there is no
// sessions row, or the store's error (the transaction is rolled back).
[[nodiscard]] Result<Json> call_transcript_replace(const StoreAccess& store_access, const std::string& id,
                                                   const std::vector<CleanSegment>& segments);

}  // namespace korvel
