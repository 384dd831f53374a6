/*
 * Cleans raw fault and error text for storage and converts reports to and from JSON. build_report
 * passes each text through scrub_report_text, which walks it once and offers the remainder at each
 * position to the quoted-input, URL, path, e-mail and token rules in that order. The first rule
 * that consumes bytes wins, and its output is never scanned again. Most rules start only where the
 * previous input character allows it, so a match cannot begin in the middle of a word. The system
 * description is the only mutable state shared between calls, and os_mu guards it.
 */
#include "service/report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/json.h"

namespace korvel {
namespace {

// Folders whose contents name the user or their work. The last six are
// where such paths lie on Linux.
constexpr std::array<std::string_view, 11> kPathPrefixes = {
    "/Users/", "/private/", "/var/", "/Volumes/", "~/", "/home/", "/root/", "/tmp/", "/run/user/", "/media/", "/mnt/"};

// Where the build keeps the sources of the packages it downloads (under the
// home folder); a path inside is cut to the package's own part.
constexpr std::string_view kPackageSources = "/.cache/korvel-build/";

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// The range test must come before the cast: narrowed to a char, U+012F would become 0x2F and pass
// for "/".
bool in(char32_t c, std::string_view set) {
  return c < 128 && set.find(static_cast<char>(c)) != std::string_view::npos;
}
// After one of these, or after a letter or digit, no URL or path may start. That keeps
// "src/home/x" intact, since its "/home/" follows a "c".
bool path_neighbour(char32_t c) { return in(c, "._-/~%+"); }
bool email_local(char32_t c) { return ascii_alnum(c) || in(c, "._%+-"); }
bool domain_char(char32_t c) { return ascii_alnum(c) || in(c, ".-"); }
bool token_char(char32_t c) { return ascii_alnum(c) || in(c, "+=_-"); }
bool scheme_char(char32_t c) { return ascii_alnum(c) || in(c, "+.-"); }

// The last character of a non-empty valid UTF-8 text.
char32_t last_char(std::string_view s) {
  // An empty text would wrap this index round. The loop then backs over UTF-8 continuation bytes
  // to the byte that starts the character.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t n = 0;
  return decode_utf8(s, i, n);
}

// Length of the longest run at the start of `s` of ASCII characters in a class.
template <class Pred>
std::size_t ascii_run(std::string_view s, Pred pred) {
  // Bytes from 128 up end the run before the predicate sees them, so the count is both bytes and
  // characters.
  std::size_t n = 0;
  while (n < s.size() && static_cast<unsigned char>(s[n]) < 128 && pred(static_cast<char32_t>(s[n]))) ++n;
  return n;
}

// One rule's verdict: `output` takes the place of the first `consumed` bytes, and is ignored when
// that is 0.
struct Step {
  std::size_t consumed = 0;  // bytes; 0: the rule does not apply
  std::string output;
};

Step quoted_input(std::string_view rest) {
  for (std::string_view prefix : {std::string_view("of `"), std::string_view("slicing `")}) {
    if (!rest.starts_with(prefix)) continue;
    const auto close = rest.find('`', prefix.size());
    // Without a closing backtick nothing is consumed here, and the other rules still get to
    // examine the text.
    if (close == std::string_view::npos) return {};
    return {close + 1, std::string(prefix) + "<text>`"};
  }
  return {};
}

Step url(std::string_view rest) {
  const std::size_t scheme = ascii_run(rest, scheme_char);
  if (scheme == 0 || !ascii_letter(static_cast<char32_t>(rest[0])) || rest.substr(scheme, 3) != "://") return {};
  const std::string_view after = rest.substr(scheme + 3);
  const std::string_view whole = after.substr(0, find_token_end(after));
  const std::size_t authority_end = std::min(whole.find_first_of("/?#"), whole.size());
  const std::string_view authority = whole.substr(0, authority_end);
  // The last "@" ends the user info, so in "u:p@ss@host" only "host" remains.
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::string_view tail =
      authority_end == whole.size() ? std::string_view() : split_line_suffix(whole.substr(authority_end)).second;
  return {scheme + 3 + whole.size(), std::string(rest.substr(0, scheme + 3)) + std::string(host) + std::string(tail)};
}

// Where a path starting at `rest` ends, before trailing punctuation is dropped.
std::size_t path_end(std::string_view rest, std::optional<char32_t> previous) {
  // A path right after a quote runs to the same quote on that line, spaces included. If none
  // follows, it ends like a bare token.
  if (previous && in(*previous, "\"'`")) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    const auto quote = line.find(static_cast<char>(*previous));
    return quote != std::string_view::npos ? quote : find_token_end(line);
  }
  std::size_t end = find_token_end(rest);
  // An unquoted path may contain spaces, so a following word is joined when it has a "/" and is no
  // URL. In "/Users/ann/My Files/a.txt failed" the path takes in "Files/a.txt" and stops before
  // "failed".
  while (end < rest.size() && rest[end] == ' ') {
    const std::string_view next = rest.substr(end + 1);
    const std::string_view word = next.substr(0, find_token_end(next));
    if (word.empty() || word.find('/') == std::string_view::npos || word.find("://") != std::string_view::npos) break;
    end += 1 + word.size();
  }
  return end;
}

Step path(std::string_view rest, std::optional<char32_t> previous) {
  if (std::none_of(kPathPrefixes.begin(), kPathPrefixes.end(),
                   [&](std::string_view p) { return rest.starts_with(p); })) {
    return {};
  }
  // Closing punctuation is left unconsumed and so stays in the text. Dropping a final ":" also
  // lets "/tmp/a.rs:12:" still yield its line suffix ":12".
  std::string_view p = rest.substr(0, path_end(rest, previous));
  while (!p.empty() && !p.ends_with("..") && in(static_cast<char32_t>(p.back()), "!.:?")) p.remove_suffix(1);
  const auto [head, tail] = split_line_suffix(p);
  const auto package = head.find(kPackageSources);
  if (package != std::string_view::npos) {
    // Skips the folder directly below the prefix: "/home/u/.cache/korvel-build/pkg/src/a.c:7"
    // becomes "src/a.c:7". With no further slash, the ordinary replacement below applies.
    const auto slash = head.find('/', package + kPackageSources.size());
    if (slash != std::string_view::npos) return {p.size(), std::string(head.substr(slash + 1)) + std::string(tail)};
  }
  const std::string_view name = head.substr(head.rfind('/') == std::string_view::npos ? 0 : head.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A short plain extension survives along with the line suffix, so "/home/ann/notes.txt:12:5"
  // keeps ".txt:12:5". A name like ".profile" has no extension, and longer or unusual endings are
  // hidden with the rest.
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = name.substr(dot + 1);
    if (!ext.empty() && ext.size() <= 8 && ascii_run(ext, ascii_alnum) == ext.size()) {
      return {p.size(), "<path>." + std::string(ext) + std::string(tail)};
    }
  }
  return {p.size(), "<path>" + std::string(tail)};
}

Step email(std::string_view rest) {
  const std::size_t local = ascii_run(rest, email_local);
  if (local == 0 || local >= rest.size() || rest[local] != '@') return {};
  std::string_view domain = rest.substr(local + 1, ascii_run(rest.substr(local + 1), domain_char));
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  if (domain.empty() || dot == std::string_view::npos) return {};
  const std::string_view label = domain.substr(dot + 1);
  if (label.size() < 2 || ascii_run(label, ascii_letter) != label.size()) return {};
  return {local + 1 + domain.size(), "<email>"};
}

// A digit is required in both cases: either at least 16 characters, all hexadecimal once "-" and
// "_" are set aside, or a run of 20 or more with both letter cases. A long identifier such as
// "BuildReportFromText2" is exactly 20 and counts too.
bool is_token(std::string_view run) {
  bool digit = false, upper = false, lower = false;
  std::size_t hex = 0, kept = 0;
  for (char ch : run) {
    const auto c = static_cast<char32_t>(ch);
    digit |= ascii_digit(c);
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    if (ch == '-' || ch == '_') continue;
    ++kept;
    if (ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ++hex;
  }
  if (!digit) return false;
  return (kept >= 16 && hex == kept) || (run.size() >= 20 && upper && lower);
}

std::mutex os_mu;
std::optional<std::string> os_text;  // guarded by os_mu; set once

}  // namespace

std::size_t find_token_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    const char32_t c = decode_utf8(text, i, n);
    if (is_white_space(c) || in(c, "\"'`<>()[]{},;")) return i;
    i += n;
  }
  return text.size();
}

std::pair<std::string_view, std::string_view> split_line_suffix(std::string_view text) {
  auto digits_before = [&](std::size_t end) {
    std::size_t start = end;
    while (start > 0 && ascii_digit(static_cast<char32_t>(text[start - 1]))) --start;
    return start;
  };
  const std::size_t digits = digits_before(text.size());
  // Needs digits at the end, a colon before them and nothing less, so "12" and "a:" come back
  // whole.
  if (digits == text.size() || digits == 0 || text[digits - 1] != ':') return {text, {}};
  std::size_t colon = digits - 1;
  const std::size_t earlier = digits_before(colon);
  // Takes in a second number only if digits stand between the colons: "a::5" splits into "a:" and
  // ":5", while "a:1:2:3" gives up just ":2:3".
  if (earlier < colon && earlier > 0 && text[earlier - 1] == ':') colon = earlier - 1;
  return {text.substr(0, colon), text.substr(colon)};
}

std::string scrub_report_text(std::string_view input) {
  const std::string valid = lossy_utf8(input);  // the rules read characters, never stray bytes
  const std::string_view text = valid;
  std::string out;
  out.reserve(text.size());
  // The last input character consumed, not the last one written, so placeholders do not affect
  // where rules may start.
  std::optional<char32_t> previous;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    Step step = quoted_input(rest);
    if (step.consumed == 0 && (!previous || (!is_alphanumeric(*previous) && !path_neighbour(*previous)))) {
      step = url(rest);
      if (step.consumed == 0) step = path(rest, previous);
    }
    // Must precede the token rule, which would otherwise consume the part before the "@" and leave
    // the domain readable.
    if (step.consumed == 0 && (!previous || !email_local(*previous))) step = email(rest);
    if (step.consumed == 0 && (!previous || !token_char(*previous))) {
      const std::size_t run = ascii_run(rest, token_char);
      // An ordinary run is copied whole, so no rule is tried at positions inside it.
      if (run > 0)
        step = {run, is_token(rest.substr(0, run)) ? std::string("<token>") : std::string(rest.substr(0, run))};
    }
    // Copies one character when no rule applied, which guarantees that the loop advances.
    if (step.consumed == 0) {
      std::size_t n = 0;
      decode_utf8(text, i, n);
      step = {n, std::string(rest.substr(0, n))};
    }
    out += step.output;
    previous = last_char(rest.substr(0, step.consumed));
    i += step.consumed;
  }
  return out;
}

std::string report_json(const Report& report) {
  Json j = Json::object();
  j["kind"] = report.kind;
  j["message"] = report.message;
  if (report.location) j["location"] = *report.location;
  j["appVersion"] = report.app_version;
  j["os"] = report.os;
  return dump_json(j);
}

Result<Report> parse_report(std::string_view text) {
  auto parsed = parse_json(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("a report is an object");
  Report r;
  // Checked in this order, so the first missing or mistyped key is the one named in the error.
  for (auto [key, field] : {std::pair{"kind", &r.kind}, std::pair{"message", &r.message},
                            std::pair{"appVersion", &r.app_version}, std::pair{"os", &r.os}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string())
      return fail(std::string("report key ") + key + " is missing or not text");
    *field = it->get<std::string>();
  }
  if (auto it = parsed->find("location"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return fail("report key location is not text");
    r.location = it->get<std::string>();
  }
  return r;
}

Report build_report(std::string kind, std::string_view message, std::optional<std::string_view> location) {
  Report r;
  r.kind = std::move(kind);
  // The first cut bounds the scrubbing work. The second has to follow it because placeholders can
  // lengthen the text: "~/" alone grows from two characters to six.
  r.message = std::string(first_chars(scrub_report_text(first_chars(lossy_utf8(message), 4000)), 2000));
  if (location) r.location = std::string(first_chars(scrub_report_text(first_chars(lossy_utf8(*location), 600)), 300));
  r.app_version = std::string(kReportAppVersion);
  r.os = report_os_text().value_or(default_os_text());
  return r;
}

void set_report_os_text(std::string text) {
  std::lock_guard<std::mutex> l(os_mu);
  if (!os_text) os_text = std::move(text);
}

std::optional<std::string> report_os_text() {
  std::lock_guard<std::mutex> l(os_mu);
  // Returns a copy made under the lock, so callers hold no reference to the guarded value.
  return os_text;
}

std::string default_os_text() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";  // uname cannot fail on Linux; the name alone is still true
  return std::string("Linux ") + u.machine;
}

}  // namespace korvel
