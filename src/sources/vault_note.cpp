/*
 * Turns the text of one note into a VaultNote in a fixed series of passes. parse_note first splits
 * the front matter from the body, since the later passes read both results and number tasks with
 * front_matter_lines. It then collects links, tags, inline fields and tasks, the last three body
 * line by body line. The helpers append to containers handed to them and pass over malformed input
 * without reporting it. No state outlives a call.
 */
#include "sources/vault_note.h"

#include <unicode/uchar.h>

#include <span>

#include "base/text.h"

namespace korvel {
namespace {

// Compared as byte strings against the raw line, which needs no decoding; task_text tests the same
// four signs as code points through kSignifiers.
constexpr std::string_view kDueMarker = "\U0001F4C5";
constexpr std::string_view kScheduledMarker = "\u23F3";
constexpr std::string_view kDoneMark = "\u2705";
constexpr std::string_view kCancelledMark = "\u274C";

// Signs that task_text takes out of a task's text. The four markers above are in this list too: a
// sign that read_task looks for but that is absent here would stay in the text.
constexpr char32_t kSignifiers[] = {0x1F3C1, 0x1F4C5, 0x1F501, 0x1F53A, 0x1F53C, 0x1F53D, 0x1F6EB, 0x2795,
                                    0x1F194, 0x2705,  0x274C,  0x23EB,  0x23EC,  0x23F3,  0x26D4};

bool is_signifier(char32_t c) {
  for (char32_t s : kSignifiers)
    if (s == c) return true;
  return false;
}

// Common form of front-matter keys and field names, so that "Tags " in a note is found under
// "tags".
std::string lower_trimmed(std::string_view text) { return lower_full(trim_white(text)); }

// Splits at Unicode white space, dropping empty words.
std::vector<std::string_view> words_of(std::string_view text) {
  // The words are views into `text`, which must outlive them.
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t len = 1;
    char32_t c = decode_utf8(text, i, len);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// --- front matter -------------------------------------------------------

using FrontMatter = std::map<std::string, std::vector<std::string>>;

// `key` carries over from line to line: a "- " item belongs to the last key read, at whatever
// indent. "tags:", "- a", "  - b" gives tags = {a, b}, and an item before the first key is
// dropped.
void read_front_matter_line(std::string_view line, std::string& key, FrontMatter& out) {
  std::string_view trimmed = trim_white(line);
  if (trimmed.starts_with("- ")) {
    if (!key.empty()) out[key].push_back(clean_value(trimmed.substr(2)));
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a key line: ignored
  size_t first_len = 1;
  if (is_white_space(decode_utf8(line, 0, first_len))) return;  // nested entries are not read
  key = lower_trimmed(line.substr(0, colon));
  // Creates the entry even when no value follows, so a present key can have an empty list; readers
  // must test for that before taking the first value. A repeated key adds to its earlier values.
  auto& values = out[key];
  std::string_view value = trim_white(line.substr(colon + 1));
  if (value.empty()) return;
  // Inline list: "[a, 'b', ]" adds a and b, as empty pieces are dropped. A quoted "[[Note]]"
  // begins with a quote, so it skips this branch, loses its quotes in clean_value and is later
  // found as a link by parse_note.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::string_view inner = value.substr(1, value.size() - 2);
    size_t start = 0;
    while (true) {
      size_t comma = inner.find(',', start);
      std::string piece =
          clean_value(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!piece.empty()) values.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return;
  }
  values.push_back(clean_value(value));
}

// Fills front_matter, front_matter_lines and body.
void read_front_matter(std::string_view text, VaultNote& note) {
  auto lines = split_line_views(text);
  // Front matter counts only when the very first line is the fence; a "---" further down is
  // ordinary body.
  if (lines.empty() || trim_white(lines[0]) != "---") {
    note.body = std::string(text);
    return;
  }
  std::string key;
  size_t i = 1;
  for (; i < lines.size(); ++i) {
    if (trim_white(lines[i]) == "---") break;
    read_front_matter_line(lines[i], key, note.front_matter);
  }
  if (i < lines.size()) {
    // Counts both fences. With the closing one at index 3 this is 4, so the first body line is
    // numbered 5 in parse_note.
    note.front_matter_lines = static_cast<std::uint32_t>(i + 1);
    note.body = join(std::span(lines).subspan(i + 1), "\n");
  } else {
    // No closing fence: every line, the opening one included, is body. front_matter_lines stays 0,
    // so task numbers still count from the top of the text.
    note.body = join(lines, "\n");
  }
}

// --- tags -----------------------------------------------------------------

bool is_heading(std::string_view line) {
  // The space after the '#' run decides: "# Work" is a heading, while "#work" is not and can still
  // be a tag.
  std::string_view s = trim_white_start(line);
  size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  return hashes > 0 && hashes < s.size() && s[hashes] == ' ';
}

// Setting bit 0x20 folds ASCII capitals onto small letters ('A' 0x41 becomes 0x61). ICU is asked
// only from U+00AA on, the first alphabetic code point beyond ASCII.
bool is_letter(char32_t c) {
  return (c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) || (c >= 0xAA && u_isUAlphabetic(c));
}

// A tag starts at a '#' that opens the line or follows white space or '(', so "a#b" and
// "[[Note#Part]]" give none. It needs at least one letter: "#2024" is dropped, "#2024-q1" is kept
// as "2024-q1".
void inline_tags(std::string_view line, std::vector<std::string>& tags) {
  if (is_heading(line)) return;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '#') continue;
    if (i > 0 && std::string_view(" \t\n\f\r(").find(line[i - 1]) == std::string_view::npos) continue;
    size_t j = i + 1;
    bool letter = false;
    while (j < line.size()) {
      size_t len = 1;
      char32_t c = decode_utf8(line, j, len);
      if (!is_alphanumeric(c) && c != '-' && c != '_' && c != '/') break;
      letter = letter || is_letter(c);
      j += len;
    }
    if (letter) tags.emplace_back(line.substr(i + 1, j - i - 1));
  }
}

void front_matter_tags(const FrontMatter& fm, std::vector<std::string>& tags) {
  for (const char* key : {"tags", "tag"}) {
    auto it = fm.find(key);
    if (it == fm.end()) continue;
    // "#work" and "work" give the same tag. The min turns npos into the length for a value that is
    // empty or all '#', because substr throws on a start past the end.
    for (const auto& v : it->second) tags.push_back(v.substr(std::min(v.find_first_not_of('#'), v.size())));
  }
}

// --- inline fields --------------------------------------------------------

void set_field(std::string_view inner, std::map<std::string, std::string>& fields) {
  // Callers must have seen "::" in `inner`; without it sep + 2 would wrap around to 1. Assignment
  // means that the last field of a name in the note wins.
  size_t sep = inner.find("::");
  fields[lower_trimmed(inner.substr(0, sep))] = std::string(trim_white(inner.substr(sep + 2)));
}

// Pairs each opening bracket with the nearest closing one and goes on behind it. "[due::
// 2024-05-01]" sets due, while a checkbox "[x]" has no "::" and is passed over.
void bracketed_fields(std::string_view line, char open, char close, std::map<std::string, std::string>& fields) {
  size_t pos = 0;
  while (true) {
    size_t a = line.find(open, pos);
    if (a == std::string_view::npos) return;
    size_t b = line.find(close, a + 1);
    if (b == std::string_view::npos) return;
    std::string_view inner = line.substr(a + 1, b - a - 1);
    if (inner.find("::") != std::string_view::npos) set_field(inner, fields);
    pos = b + 1;
  }
}

void line_fields(std::string_view line, std::map<std::string, std::string>& fields) {
  bracketed_fields(line, '[', ']', fields);
  bracketed_fields(line, '(', ')', fields);
  std::string_view t = trim_white(line);
  // What is left is a whole-line field such as "Status:: open". List items, quotes and lines
  // opening with a bracket can hold fields only in brackets.
  if (t.empty() || std::string_view("(*->[").find(t.front()) != std::string_view::npos) return;
  size_t sep = t.find("::");
  if (sep == std::string_view::npos || sep == 0) return;
  // A bracket before the "::" means that the separator may sit inside a bracketed field, as in
  // "Trip [due:: 2024-05-01]", which was read above.
  if (t.substr(0, sep).find_first_of("()[]") != std::string_view::npos) return;
  set_field(t, fields);
}

// --- tasks ----------------------------------------------------------------

bool value_is_dropped(std::string_view word) {
  // Putting the marker in front lets date_after judge the word itself. The second test also drops
  // number-like values that are no full date, such as "2024-5-1".
  if (date_after(std::string(kDueMarker) + std::string(word), kDueMarker)) return true;
  return word.find_first_not_of("0123456789-") == std::string_view::npos;
}

// Removes signs, their dates and "#task", so that "Call <due sign> 2024-05-01" becomes "Call".
// Rows in vault_tasks.cpp are matched by this text, so a changed date alone does not alter it.
std::string task_text(std::string_view rest) {
  auto words = words_of(rest);
  std::string text;
  auto add = [&](std::string_view w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "#task") continue;
    size_t len = 1;
    if (!is_signifier(decode_utf8(w, 0, len))) {
      add(w);
      continue;
    }
    if (len != w.size() || i + 1 >= words.size()) continue;  // signifier with its value attached, or last word
    ++i;
    // A value that is neither date nor number stays: a repeat sign followed by "every week" leaves
    // "every week" in the text.
    if (!value_is_dropped(words[i])) add(words[i]);
  }
  return text;
}

std::optional<VaultTask> read_task(std::string_view line, std::uint32_t number) {
  std::string_view s = trim_white_start(line);
  // The size test must come before s[4]. Exactly one byte may stand between the brackets: "- [x]
  // Pay" has status 'x' and rest " Pay".
  if (!(s.starts_with("- [") || s.starts_with("* [")) || s.size() < 5 || s[4] != ']') return std::nullopt;
  char status = s[3];
  std::string_view rest = s.substr(5);
  VaultTask task;
  task.text = task_text(rest);
  // The box or the sign in the text is enough. Done and cancelled are set independently, and an
  // unlisted status such as '/' leaves both false.
  task.done = status == 'x' || status == 'X' || rest.find(kDoneMark) != std::string_view::npos;
  task.cancelled = status == '-' || rest.find(kCancelledMark) != std::string_view::npos;
  // Dates come from the raw rest, as task_text has already dropped them.
  task.due = date_after(rest, kDueMarker);
  task.scheduled = date_after(rest, kScheduledMarker);
  task.line = number;
  return task;
}

}  // namespace

std::string clean_value(std::string_view text) {
  std::string_view t = trim_white(text);
  size_t a = t.find_first_not_of("'\"");
  // Nothing but quotes, or nothing at all. Past this point a non-quote byte exists, so the
  // backward search below cannot fail.
  if (a == std::string_view::npos) return {};
  size_t b = t.find_last_not_of("'\"");
  return std::string(trim_white(t.substr(a, b - a + 1)));
}

// "Ann O'Neil!" becomes "ann-o-neil-" in the loop and "ann-o-neil" after trimming. Text without
// alphanumerics gives an empty slug.
std::string slug(std::string_view text) {
  std::string lower = lower_full(trim_white(text));
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    char32_t c = decode_utf8(lower, i, len);
    if (is_alphanumeric(c)) {
      out.append(lower, i, len);
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
    i += len;
  }
  size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return {};
  return out.substr(a, out.find_last_not_of('-') - a + 1);
}

std::optional<std::string> date_after(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  // find places an empty marker at 0, so it has to be refused explicitly.
  if (at == std::string_view::npos || marker.empty()) return std::nullopt;
  std::string_view piece = text.substr(at + marker.size());
  // The date must stand before the next marker: two markers in a row followed by a date give none.
  piece = piece.substr(0, piece.find(marker));
  return leading_date(trim_white_start(piece));
}

std::optional<std::string> leading_date(std::string_view text) {
  size_t bytes = 0;
  for (int chars = 0; chars < 10 && bytes < text.size(); ++chars) {
    size_t len = 1;
    decode_utf8(text, bytes, len);
    bytes += len;
  }
  std::string_view s = text.substr(0, bytes);
  // Ten characters that take more than ten bytes include a non-ASCII one and cannot be a date.
  // Text after the tenth is ignored, so "2024-05-01T09:00" gives "2024-05-01".
  if (s.size() != 10) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  return std::string(s);
}

std::vector<WikiLink> parse_wikilinks(std::string_view text) {
  std::vector<WikiLink> links;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    // Moved on before the `continue` below, which would otherwise find the same link forever.
    pos = close + 2;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    size_t bar = inner.find('|');
    std::string_view part = trim_white(inner.substr(0, bar));
    std::string_view alias = bar == std::string_view::npos ? std::string_view() : trim_white(inner.substr(bar + 1));
    WikiLink link;
    link.embed = open > 0 && text[open - 1] == '!';
    // "[[Note#^b1|see]]" gives target "Note", block "b1" and display "see". "[[#Goals]]" is kept
    // with an empty target and heading "Goals".
    size_t hash = part.find('#');
    if (hash != std::string_view::npos) {
      link.target = std::string(part.substr(0, hash));
      std::string_view after = part.substr(hash + 1);
      if (after.starts_with('^')) {
        link.block = std::string(after.substr(1));
      } else {
        link.heading = std::string(after);
      }
    } else {
      if (part.empty()) continue;  // "[[]]" and "[[ |x]]" are no links
      link.target = std::string(part);
    }
    // Without a '/' rfind gives npos, and adding 1 wraps to 0, which takes the whole target;
    // "people/Ann" shows as "Ann".
    link.display = !alias.empty() ? std::string(alias) : link.target.substr(link.target.rfind('/') + 1);
    links.push_back(std::move(link));
  }
  return links;
}

VaultNote parse_note(std::string_view text) {
  VaultNote note;
  read_front_matter(text, note);
  // Front-matter links come before body links and follow the map's sorted keys, not the order in
  // the note.
  for (const auto& [key, values] : note.front_matter)
    for (const auto& value : values)
      for (auto& link : parse_wikilinks(value)) note.links.push_back(std::move(link));
  for (auto& link : parse_wikilinks(note.body)) note.links.push_back(std::move(link));

  front_matter_tags(note.front_matter, note.tags);
  auto lines = split_line_views(note.body);
  for (auto line : lines) inline_tags(line, note.tags);
  for (auto line : lines) line_fields(line, note.fields);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Numbered within the whole text, front matter included; vault_task_id builds a task's id from
    // this number.
    auto number = static_cast<std::uint32_t>(note.front_matter_lines + i + 1);
    if (auto task = read_task(lines[i], number)) note.tasks.push_back(std::move(*task));
  }
  return note;
}

}  // namespace korvel
