/*
 * Ties the text forms of a call's id to its files and rows, and writes, deletes and converts those
 * rows. The file functions turn the id into its canonical form first, while the row functions bind
 * it exactly as given; stored_call_id tells which form the rows are kept under. Nothing here locks
 * or opens a transaction: callers hold the timeline lock, and in_one_transaction makes a series of
 * deletes all or nothing.
 */
#include "calls/call_rows.h"

#include <array>
#include <cctype>
#include <system_error>

#include "base/data_dir.h"
#include "base/text.h"

namespace korvel {
namespace {

std::filesystem::path recordings_dir() { return data_dir() / "Recordings"; }

// The 32 hex digits of a hyphenated UUID (8-4-4-4-12), or none.
std::optional<std::string> hyphenated_digits(std::string_view text) {
  // Checks only the length (32 digits and 4 hyphens) and where the hyphens stand; canonical_uuid
  // checks that the rest are hex digits.
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (text[i] == '-')) return std::nullopt;
    if (!dash_here) digits.push_back(text[i]);
  }
  return digits;
}

// The length picks the form: 32 is bare digits, 38 is 36 plus two braces, 45 is 36 plus the 9
// characters of the prefix, which must be lower-case.
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.size() == 32) return std::string(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated_digits(text.substr(1, 36));
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") return hyphenated_digits(text.substr(9));
  return hyphenated_digits(text);
}

}  // namespace

Status delete_call_rows(Db& timeline, const std::string& call_id) {
  // Events need two deletes because rows written by insert_call_event carry no session id and are
  // found only by their source.
  static constexpr std::array<const char*, 6> kDeletes = {
      "DELETE FROM events WHERE session_id = ?1",
      "DELETE FROM events WHERE source_kind = 'call' AND source_ref = ?1",
      "DELETE FROM promises WHERE session_id = ?1",
      "DELETE FROM cards WHERE session_id = ?1",
      "DELETE FROM transcript_segments WHERE session_id = ?1",
      "DELETE FROM call_summaries WHERE session_id = ?1",
  };
  for (const char* sql : kDeletes) {
    if (auto st = timeline.execute(sql, call_id); !st) return st;
  }
  return {};
}

std::optional<std::filesystem::path> recording_path(std::string_view call_id) {
  auto id = canonical_uuid(call_id);
  if (!id) return std::nullopt;
  return recordings_dir() / (*id + ".mp4");
}

void remove_call_files(std::string_view call_id) {
  auto id = canonical_uuid(call_id);
  if (!id) return;  // not a UUID: the call has no files
  const std::string prefix = *id + ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(recordings_dir(), ec);
  if (ec) return;  // no Recordings folder: nothing to delete
  // Runs under the timeline lock: a listing that breaks off ends the removal
  // instead of throwing.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix is 37 characters, so a name needs at least 41. "<id>.m4a" has 40 and is skipped:
    // one dot cannot end the prefix and also begin the extension.
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 4, 4, ".m4a") != 0) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);  // a piece that cannot go stays: ignored by design
  }
}

Result<std::string> stored_call_id(Db& timeline, const std::string& id) {
  auto canonical = canonical_uuid(id);
  // An id that is not a UUID, or is already canonical, needs no lookup.
  if (!canonical || *canonical == id) return id;
  auto stmt = timeline.prepare("SELECT 1 FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // The canonical form is answered without checking that a row exists under it.
  return *row ? id : *canonical;
}

Status insert_call_event(Db& timeline, const std::string& call_id, const Event& event) {
  // Replacing means that writing an event with the same id again leaves one row, not two.
  return timeline.execute(
      "INSERT OR REPLACE INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      event.id, event.ts, event_kind_name(event.kind), event.project, actor_name(event.actor), event.text,
      source_kind_name(SourceKind::kCall), call_id);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto digits = uuid_digits(text);
  if (!digits || digits->size() != 32) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    char c = (*digits)[i];
    if (!is_hex_digit(c)) return std::nullopt;
    // Counts digits, not output characters: hyphens before digits 8, 12, 16 and 20 land at
    // positions 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

Json call_list_item_json(const std::vector<CallListItem>& items) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json out = Json::array();
  for (const auto& item : items) {
    Json o = Json::object();
    o["id"] = item.id;
    o["title"] = item.title;
    o["when"] = item.when;
    o["open"] = item.open;
    o["told"] = item.told ? Json(*item.told) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace korvel
