/*
 * Reads a vault's settings from JSON under .obsidian and uses them to find the date that a note's
 * path spells. Every settings read goes through read_obsidian_json, which turns a failed read or
 * parse into none. The settings chosen by read_daily_note_settings are meant for daily_note_date,
 * which splits the format into tokens and walks pattern and path side by side. front_matter_date
 * works apart from these, on front matter already parsed. Nothing is cached, so each call reads
 * its files again.
 */
#include "sources/vault_settings.h"

#include <algorithm>
#include <array>

#include "base/file.h"
#include "base/text.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Text made of slashes alone becomes empty, so a folder written "/" is the same as none.
std::string trim_slashes(const std::string& text) {
  size_t a = text.find_first_not_of('/');
  if (a == std::string::npos) return {};
  return text.substr(a, text.find_last_not_of('/') - a + 1);
}

// A member of another type counts as absent, so a null folder takes the caller's fallback.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The path of `note` below `root` as text with '/' separators; none when the
// note is not under the root (whole components compared).
std::optional<std::string> relative_text(const fs::path& root, const fs::path& note) {
  auto r = root.begin(), n = note.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (n == note.end() || *n != *r) return std::nullopt;
    ++n;
  }
  fs::path rest;
  for (; n != note.end(); ++n) rest /= *n;
  std::string text = lossy_utf8(rest.native());
  // The pattern in daily_note_date is joined with '/', so the path has to use it too.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// --- Moment-style tokens ------------------------------------------------------------

constexpr std::array<std::string_view, 7> kTokens = {"YYYY", "MMMM", "MMM", "MM", "DD", "dddd", "ddd"};
// The index plus one is the month number. read_month also relies on the first three letters being
// unique.
constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// `pos` is a byte offset into the pattern; `token` views one of the constant strings in kTokens.
struct TokenAt {
  size_t pos;
  std::string_view token;
};

// Finds overlapping tokens as well and puts the longest first at each position. "MMMM" yields
// MMMM, MMM and MM at 0 and MM at 2; the caller takes the first and skips the others, as they
// start inside it.
std::vector<TokenAt> find_tokens(std::string_view pattern) {
  std::vector<TokenAt> found;
  for (auto token : kTokens) {
    for (size_t at = pattern.find(token); at != std::string_view::npos; at = pattern.find(token, at + token.size()))
      found.push_back({at, token});
  }
  std::stable_sort(found.begin(), found.end(), [](const TokenAt& a, const TokenAt& b) {
    return a.pos != b.pos ? a.pos < b.pos : a.token.size() > b.token.size();
  });
  return found;
}

// An unsigned decimal number, a leading '+' allowed in place of the first digit.
std::optional<unsigned> read_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Cannot overflow: read_token passes at most four bytes.
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Reads a month name at the start of `text`: the month number and the bytes used.
std::optional<std::pair<unsigned, size_t>> read_month(std::string_view text) {
  // The full name is tried before its short form, so "March" uses five bytes and "Mar 3" three.
  // Case is ignored, and both forms are accepted whether the token is MMMM or MMM.
  for (size_t m = 0; m < kMonths.size(); ++m) {
    auto name = kMonths[m];
    if (text.size() >= name.size() && equal_ignoring_ascii_case(text.substr(0, name.size()), name))
      return std::pair{static_cast<unsigned>(m + 1), name.size()};
    if (equal_ignoring_ascii_case(text.substr(0, 3), name.substr(0, 3)))
      return std::pair{static_cast<unsigned>(m + 1), size_t{3}};
  }
  return std::nullopt;
}

// A part stays none until a token fills it; daily_note_date needs all three.
struct DateParts {
  std::optional<unsigned> year, month, day;
};

// Reads one token at the start of `text`; returns the bytes consumed, or none
// when the stem cannot match.
std::optional<size_t> read_token(std::string_view token, std::string_view text, DateParts& parts) {
  if (token == "MMMM" || token == "MMM") {
    if (text.size() < 3) return std::nullopt;
    auto month = read_month(text);
    if (!month) return std::nullopt;
    parts.month = month->first;
    return month->second;
  }
  if (token == "YYYY" || token == "MM" || token == "DD") {
    // Text that is no number does not fail here. The part is left as it was, and the check at the
    // end of daily_note_date refuses a date with a part unset.
    auto value = read_number(text.substr(0, token.size()));
    if (value) (token == "YYYY" ? parts.year : token == "MM" ? parts.month : parts.day) = value;
  }
  return token.size();  // numbers, and weekday names skipped unread
}

// Pads with zeros up to `width`: 5 becomes "05". Longer numbers are not cut.
std::string padded(unsigned value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return digits;
}

}  // namespace

std::optional<Json> read_obsidian_json(const fs::path& root, const std::string& relative) {
  // A settings file may be a link (kept with the user's other settings), but
  // never a pipe waited on.
  auto text = read_without_waiting(root / ".obsidian" / relative, Links::kFollow);
  // The result wraps an optional, so both layers are tested before the bytes are touched.
  if (!text || !*text || !is_valid_utf8(**text)) return std::nullopt;
  auto json = parse_json(**text);
  if (!json) return std::nullopt;
  return std::move(*json);
}

// The two sources are independent: either may be missing, and a folder named by both is listed
// twice. Core templates come first.
std::vector<std::string> read_template_folders(const fs::path& root) {
  std::vector<std::string> folders;
  if (auto core = read_obsidian_json(root, "templates.json"))
    if (auto folder = string_member(*core, "folder")) folders.push_back(trim_slashes(*folder));
  if (auto templater = read_obsidian_json(root, "plugins/templater-obsidian/data.json"))
    if (auto folder = string_member(*templater, "templates_folder")) folders.push_back(trim_slashes(*folder));
  return folders;
}

std::optional<DailyNoteSettings> read_daily_note_settings(const fs::path& root) {
  if (auto periodic = read_obsidian_json(root, "plugins/periodic-notes/data.json")) {
    if (periodic->is_object() && periodic->contains("daily") && (*periodic)["daily"].is_object()) {
      const Json& daily = (*periodic)["daily"];
      // Only an explicit false disables the plugin's daily notes; a missing or non-boolean
      // "enabled" leaves them on.
      bool disabled = daily.contains("enabled") && daily["enabled"].is_boolean() && !daily["enabled"].get<bool>();
      auto folder = string_member(daily, "folder");
      auto format = string_member(daily, "format");
      // The plugin must give both strings. Otherwise nothing of it is used and the core settings
      // below decide.
      if (!disabled && folder && format) return DailyNoteSettings{*folder, *format};
    }
  }
  auto core = read_obsidian_json(root, "daily-notes.json");
  if (!core) return std::nullopt;
  // A readable file without these members still gives settings: the vault root and "YYYY-MM-DD".
  return DailyNoteSettings{string_member(*core, "folder").value_or(""),
                           string_member(*core, "format").value_or("YYYY-MM-DD")};
}

// With folder "/journal/" and format "YYYY/MM-DD" the pattern is "journal/YYYY/MM-DD", and
// "journal/2024/05-01.md" gives "2024-05-01". The text before each token must match exactly, then
// the token is read from the path.
std::optional<std::string> daily_note_date(const fs::path& root, const fs::path& note,
                                           const DailyNoteSettings& settings) {
  auto relative = relative_text(root, note);
  if (!relative || !relative->ends_with(".md")) return std::nullopt;
  std::string_view stem(relative->data(), relative->size() - 3);
  std::string pattern = trim_slashes(settings.folder) + "/" + settings.format;
  // An empty folder leaves "/YYYY-MM-DD", whose slash would not match the relative path.
  pattern.erase(0, std::min(pattern.find_first_not_of('/'), pattern.size()));

  auto tokens = find_tokens(pattern);
  if (tokens.empty()) return std::nullopt;
  DateParts parts;
  // `p` is the place in the pattern and `s` the one in the stem. They drift apart when a month
  // name is longer or shorter than its token.
  size_t p = 0, s = 0;
  for (const auto& [t, token] : tokens) {
    if (t < p) continue;  // inside a token already read ("MM" in "MMMM")
    std::string_view literal = std::string_view(pattern).substr(p, t - p);
    if (stem.substr(s, literal.size()) != literal) return std::nullopt;
    s += literal.size();
    // The literal has just matched in full, so `s` is within the stem and the subtraction cannot
    // wrap.
    if (stem.size() - s < token.size()) return std::nullopt;
    auto used = read_token(token, stem.substr(s), parts);
    if (!used) return std::nullopt;
    s += *used;
    p = t + token.size();
  }
  // A format without a day, such as "YYYY-MM", therefore gives no date.
  if (!parts.year || !parts.month || !parts.day) return std::nullopt;
  return padded(*parts.year, 4) + "-" + padded(*parts.month, 2) + "-" + padded(*parts.day, 2);
}

std::optional<std::string> front_matter_date(const std::map<std::string, std::vector<std::string>>& front_matter) {
  for (const char* key : {"date", "created", "start"}) {
    auto it = front_matter.find(key);
    // "date:" without a value is stored as an empty list and counts as absent. A value that is
    // present decides even when malformed: "date: soon" gives none although "created" holds a
    // date.
    if (it == front_matter.end() || it->second.empty()) continue;
    return leading_date(it->second.front());
  }
  return std::nullopt;
}

}  // namespace korvel
