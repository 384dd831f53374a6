// The user's own identity: the commit e-mail addresses and GitHub logins that
// mark a commit as the user's, kept in identity.json in the data directory and
// grown by discovery from git and the GitHub CLI hosts file.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

struct Command;
class CommandTable;

// Both sets ordered by their UTF-8 bytes.
struct Me {
  std::set<std::string> emails;
  std::set<std::string> logins;

  bool operator==(const Me&) const = default;
};

// identity.json from the data directory. Any trouble (missing, unreadable,
// not JSON, a missing or repeated key, a non-string element, trailing text)
// gives the empty record. Never writes.
Me identity_file();

// Writes `me` to identity.json in pretty form, replacing the file atomically
// (temporary file, fsync, rename). Fails with the write's error.
[[nodiscard]] Status write_identity_file(const Me& me);

// What git shows of the user in `folder` (reflog commits' authors, configured
// e-mails, remote URL and credential user names, no-reply logins). Every git
// call has the git deadline; a failed or timed-out call adds nothing.
Me discover_identity_from_git(const std::filesystem::path& folder);

// Logins named in the GitHub CLI hosts file ($HOME/.config/gh/hosts.yml).
std::set<std::string> hosts_file_logins();

// Merges the file, the hosts file and the discovery of every folder; writes
// identity.json when the result differs from the file as it is now (a failed
// write is ignored). Returns the merged record. Takes no lock.
Me gather_identity(const std::vector<std::string>& folders);

// The login of a GitHub no-reply address ("[id+]login@users.noreply.github.com",
// lower-cased); none for other addresses or an empty login.
std::optional<std::string> noreply_login(std::string_view email);

// {"emails": [...], "logins": [...]}, sets in ascending order.
Json identity_json(const Me& me);

// The `identity_summary` command: what identity.json holds now (no discovery);
// a missing or damaged file answers both lists empty.
Result<Json> identity_summary();
Command identity_summary_command();

// Registers identity_summary (answered on the calling thread).
[[nodiscard]] Status register_identity_commands(CommandTable& table);

}  // namespace korvel
