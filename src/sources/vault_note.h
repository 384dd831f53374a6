// Parses one Markdown note in the manner of Obsidian: front matter, wiki
// links, tags, inline fields and tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct WikiLink {
  std::string target;                  // before the first '#'; may be empty
  std::string display;                 // alias, else last '/' segment of target
  std::optional<std::string> heading;  // after '#' unless it starts with '^'
  std::optional<std::string> block;    // after "#^"
  bool embed = false;                  // "![[...]]"

  bool operator==(const WikiLink&) const = default;
};

struct VaultTask {
  std::string text;
  std::optional<std::string> due;        // after U+1F4C5
  std::optional<std::string> scheduled;  // after U+23F3
  std::uint32_t line = 0;                // 1-based line in the parsed text
  bool done = false;
  bool cancelled = false;

  bool operator==(const VaultTask&) const = default;
};

struct VaultNote {
  std::vector<std::string> tags;
  std::vector<WikiLink> links;
  std::vector<VaultTask> tasks;
  std::string body;
  std::map<std::string, std::vector<std::string>> front_matter;  // lower-case keys
  std::map<std::string, std::string> fields;                     // lower-case keys
  std::uint32_t front_matter_lines = 0;
};

// Never fails; empty text gives an empty record.
VaultNote parse_note(std::string_view text);

// The "[[...]]" links of a text in order of appearance.
std::vector<WikiLink> parse_wikilinks(std::string_view text);

// Trims white space, strips leading/trailing ' and ", trims again.
std::string clean_value(std::string_view text);

// Lower-cased key form: alphanumerics kept, runs of others become one '-',
// '-' trimmed at both ends.
std::string slug(std::string_view text);

// The "YYYY-MM-DD" after the first `marker` (leading white space skipped);
// none when absent or malformed.
std::optional<std::string> date_after(std::string_view text, std::string_view marker);

// The first ten characters of `text` when they are a "YYYY-MM-DD" date (ten
// ASCII digits and dashes); none otherwise.
std::optional<std::string> leading_date(std::string_view text);

}  // namespace korvel
