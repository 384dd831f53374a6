// Obsidian settings of a vault (template folders, daily-note settings) and
// the dates a note carries in its path or front matter.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace korvel {

struct DailyNoteSettings {
  std::string folder;  // relative to the vault root, as written
  std::string format;  // Moment-style file-name format

  bool operator==(const DailyNoteSettings&) const = default;
};

// The JSON file `relative` inside `root`/.obsidian; none when missing,
// unreadable, not UTF-8 or not JSON.
std::optional<Json> read_obsidian_json(const std::filesystem::path& root, const std::string& relative);

// Template folders from templates.json and the templater plugin (0 to 2
// entries, '/' trimmed at both ends, possibly empty).
std::vector<std::string> read_template_folders(const std::filesystem::path& root);

// Daily-note settings from the periodic-notes plugin, else daily-notes.json;
// none when neither applies.
std::optional<DailyNoteSettings> read_daily_note_settings(const std::filesystem::path& root);

// The "YYYY-MM-DD" date a daily note's path spells under the settings; none
// when the path is outside the root, not ".md" or does not match.
std::optional<std::string> daily_note_date(const std::filesystem::path& root, const std::filesystem::path& note,
                                           const DailyNoteSettings& settings);

// The date of front-matter key "date", "created" or "start" (first present
// decides); none when absent or not "YYYY-MM-DD..." shaped.
std::optional<std::string> front_matter_date(const std::map<std::string, std::vector<std::string>>& front_matter);

}  // namespace korvel
