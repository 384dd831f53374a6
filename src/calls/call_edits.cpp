/*
 * Applies the pages' edits to a finished call: title, summary and transcript. Input is checked
 * before the timeline lock is taken, so a refused edit never reaches the database. Title and
 * summary leave the keep test to their SQL, while the transcript replacement reads the flag first,
 * because it must tell an unknown call from one that was not kept. Segments arrive as JSON, go
 * through read_clean_segments, and are then handed to call_transcript_replace, which checks the
 * speakers itself.
 */
#include "calls/call_edits.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/json.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "calls/call_rows.h"

namespace korvel {
namespace {

// An unknown or unkept call matches no row, which SQLite does not count as an error; that is why
// the rename still answers true.
constexpr std::string_view kRename = "UPDATE sessions SET title = ?2 WHERE id = ?1 AND keep = 1";
// The SELECT yields one row for a kept call and none otherwise, so the keep test and the write are
// a single statement and an unkept call inserts nothing.
constexpr std::string_view kPutSummary =
    "INSERT OR REPLACE INTO call_summaries (session_id, json) SELECT ?1, ?2 FROM sessions WHERE id = ?1 AND keep = 1";
constexpr std::string_view kGetSummary =
    "SELECT cs.json FROM call_summaries cs JOIN sessions s ON s.id = cs.session_id "
    "WHERE cs.session_id = ?1 AND s.keep = 1";
constexpr std::string_view kKeep = "SELECT keep FROM sessions WHERE id = ?1";
constexpr std::string_view kDropSegments = "DELETE FROM transcript_segments WHERE session_id = ?1";
constexpr std::string_view kAddSegment =
    "INSERT INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms, name) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDropSummary = "DELETE FROM call_summaries WHERE session_id = ?1";
constexpr std::string_view kMarkCleaned = "UPDATE sessions SET cleaned = 1 WHERE id = ?1";

// A JSON integer that fits a signed 64-bit value (a fraction never does).
std::optional<std::int64_t> as_int64(const Json& value) {
  // Unsigned numbers also count as integers here, so they are left to the range check below;
  // converting them directly could turn a huge value negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // 9223372036854775807 still passes; 9223372036854775808 is one too many and gives none.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

// The five values of a segment in order (speaker, name, text, startMs, endMs)
// from either form; none when a required key is missing.
Result<std::array<const Json*, 5>> segment_values(const Json& value) {
  // Static because a pointer to it is returned and must outlive this call.
  static const Json kNull = nullptr;
  // The pointers refer into `value`, so the result may be used only as long as `value` lives
  // unchanged.
  std::array<const Json*, 5> out{};
  if (value.is_array()) {
    // The array form has no way to leave out the name: a segment without one must send null in
    // second place.
    if (value.size() != 5) return fail(fmt::format("invalid length {}, expected 5 values", value.size()));
    for (size_t i = 0; i < 5; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return fail("expected an object or an array of 5 values");
  const char* keys[] = {"speaker", "name", "text", "startMs", "endMs"};
  for (size_t i = 0; i < 5; ++i) {
    auto it = value.find(keys[i]);
    if (it != value.end()) {
      out[i] = &*it;
    } else if (i == 1) {
      out[i] = &kNull;  // a missing name is no name
    } else {
      return fail(fmt::format("missing field `{}`", keys[i]));
    }
  }
  return out;
}

Result<CleanSegment> read_clean_segment(const Json& value) {
  auto v = segment_values(value);
  if (!v) return std::unexpected(v.error());
  const auto& [speaker, name, text, start, end] = *v;
  if (!speaker->is_string()) return fail("`speaker` must be a string");
  if (!name->is_null() && !name->is_string()) return fail("`name` must be a string or null");
  if (!text->is_string()) return fail("`text` must be a string");
  auto start_ms = as_int64(*start);
  auto end_ms = as_int64(*end);
  if (!start_ms) return fail("`startMs` must be a 64-bit integer");
  if (!end_ms) return fail("`endMs` must be a 64-bit integer");
  CleanSegment s;
  s.speaker = speaker->get<std::string>();
  if (name->is_string()) s.name = name->get<std::string>();
  s.text = text->get<std::string>();
  s.start_ms = *start_ms;
  s.end_ms = *end_ms;
  return s;
}

// Other keys are allowed and are stored with the line. An atMs of 0 passes; -1, 1.5 or a missing
// one does not.
bool is_summary_line(const Json& line) {
  if (!line.is_object()) return false;
  auto text = line.find("text");
  auto at = line.find("atMs");
  if (text == line.end() || !text->is_string() || at == line.end()) return false;
  auto at_ms = as_int64(*at);
  return at_ms && *at_ms >= 0;
}

bool is_valid_summary(const Json& lines, const std::string& text) {
  // The limit applies to the serialized text, so keys, quotes and escapes count towards the 64000
  // bytes as well as the lines' own words.
  if (lines.size() > kSummaryLinesMax || text.size() > kSummaryBytesMax) return false;
  for (const auto& line : lines) {
    if (!is_summary_line(line)) return false;
  }
  return true;
}

// Runs the replacement's statements in one transaction; any failure rolls
// every one of them back.
Status replace_rows(Db& db, const std::string& id, const std::vector<CleanSegment>& segments) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return st;
  // The old lines must go before the new ones come in: a call replaced earlier already holds ids
  // r0, r1 and so on, the same ones given out below.
  if (auto st = db.execute(kDropSegments, id); !st) return st;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    auto stmt = db.cached(kAddSegment);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(id, "r" + std::to_string(i), s.speaker, std::string(trim_white(s.text)), s.start_ms, s.end_ms,
                      s.name);
    if (auto st = (*stmt)->run(); !st) return st;
  }
  // The stored summary belongs to the transcript just removed, so it goes in the same transaction.
  if (auto st = db.execute(kDropSummary, id); !st) return st;
  if (auto st = db.execute(kMarkCleaned, id); !st) return st;
  return tx.commit();
}

// The sessions row's keep flag; any failure, no row included, is "Call not
// found".
Result<std::int64_t> kept_flag(Db& db, const std::string& id) {
  auto stmt = db.cached(kKeep);
  if (!stmt) return fail("Call not found");
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  if (!row || !*row) return fail("Call not found");
  const std::int64_t keep = (*stmt)->int64(0);
  (void)(*stmt)->reset();  // the row is read: release the statement before the transaction
  return keep;
}

}  // namespace

Result<std::vector<CleanSegment>> read_clean_segments(const Json& value) {
  if (!value.is_array()) return fail("expected an array of segments");
  std::vector<CleanSegment> out;
  // Stops at the first bad element, counted from 0, and returns none of the segments read before
  // it. An empty array reads as an empty list, which call_transcript_replace then refuses.
  for (size_t i = 0; i < value.size(); ++i) {
    auto segment = read_clean_segment(value[i]);
    if (!segment) return fail(fmt::format("segment {}", i), segment.error());
    out.push_back(std::move(*segment));
  }
  return out;
}

Result<Json> call_title_put(const StoreAccess& store_access, const std::string& id, const std::string& title) {
  // Trimming comes before the cut, so leading white space does not use up any of the 80
  // characters. A title of only white space becomes empty and is refused.
  const std::string shortened(first_chars(trim_white(title), kCallTitleMax));
  if (shortened.empty()) return fail("A call needs a title");
  return with_timeline(store_access, [&](Db& db) -> Result<Json> {
    auto stmt = db.cached(kRename);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(id, shortened);
    if (auto st = (*stmt)->run(); !st) return std::unexpected(st.error());
    return Json(true);
  });
}

Result<Json> call_summary_put(const StoreAccess& store_access, const std::string& id, const Json& lines) {
  // Serialized once, so the text whose size is checked is exactly the text that is stored.
  const std::string text = sorted_json(lines);
  // The array test has to come first: an object also has a size and can be iterated, so
  // is_valid_summary alone would not rule one out.
  if (!lines.is_array() || !is_valid_summary(lines, text)) return fail("Invalid call summary");
  return with_timeline(store_access, [&](Db& db) -> Result<Json> {
    auto stmt = db.cached(kPutSummary);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(id, text);
    if (auto st = (*stmt)->run(); !st) return std::unexpected(st.error());
    return Json(nullptr);
  });
}

Result<Json> call_summary_get(const StoreAccess& store_access, const std::string& id) {
  return with_timeline(store_access, [&](Db& db) -> Result<Json> {
    auto stmt = db.cached(kGetSummary);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    // No summary, an unknown call and a call that is not kept all give null; the caller cannot
    // tell them apart.
    if (!*row) return Json(nullptr);
    const std::string stored = (*stmt)->text(0);
    (void)(*stmt)->reset();  // the text is copied: the statement is done
    return parse_json(stored);
  });
}

Result<Json> call_transcript_replace(const StoreAccess& store_access, const std::string& id,
                                     const std::vector<CleanSegment>& segments) {
  // An empty list would otherwise delete every line and put nothing in their place.
  if (segments.empty()) return fail("Invalid transcript");
  for (const auto& s : segments) {
    if (s.speaker != "me" && s.speaker != "them") return fail("Invalid transcript");
  }
  return with_timeline(store_access, [&](Db& db) -> Result<Json> {
    // Read under the same hold of the lock as the replacement, so the flag cannot be changed by
    // another holder in between.
    auto keep = kept_flag(db, id);
    if (!keep) return std::unexpected(keep.error());
    if (*keep == 0) return Json(false);
    // A failed replacement returns here, before the audio pieces are removed, so the call keeps
    // both its old transcript and the pieces.
    if (auto st = replace_rows(db, id, segments); !st) return std::unexpected(st.error());
    // Still under the lock, so no reader sees the new transcript beside the
    // pieces it was made from. Not a UUID: the call has no files.
    remove_call_files(id);
    launch_log(fmt::format("calls: transcript of {} redone from the recording, {} lines", id, segments.size()));
    return Json(true);
  });
}

}  // namespace korvel
