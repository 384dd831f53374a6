/*
 * Collects the e-mails and logins that count as the user's and keeps them in identity.json.
 * gather_identity starts from the stored record, adds the logins of the hosts file and what
 * discover_identity_from_git finds in each folder, and writes only on a change. Discovered values
 * are trimmed or split into words and lower-cased before they enter a set, which is what lets
 * later comparisons be exact. Trouble with a source yields an empty result instead of an error, so
 * one bad folder does not stop the others.
 */
#include "sources/identity.h"

#include <cstdlib>
#include <sstream>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "sources/git.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoreplySuffix = "@users.noreply.github.com";
constexpr std::string_view kGithubHost = "github.com";

fs::path identity_path() { return data_dir() / "identity.json"; }

std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// All or nothing: one element that is not a string rejects the whole list. An empty array is valid
// and differs from a missing key, which gives none.
std::optional<std::set<std::string>> string_set(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::set<std::string> values;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    values.insert(v.get<std::string>());
  }
  return values;
}

// Both keys must be present and well formed, or the whole record is refused; other keys are
// ignored and are lost at the next write.
std::optional<Me> parse_identity(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto json = parse_json(text, JsonReadOptions{.reject_duplicate_keys = true});
  if (!json || !json->is_object()) return std::nullopt;
  auto emails = string_set(*json, "emails");
  auto logins = string_set(*json, "logins");
  if (!emails || !logins) return std::nullopt;
  return Me{std::move(*emails), std::move(*logins)};
}

void add_value(std::set<std::string>& set, std::string_view raw) {
  std::string value = lower_full(trim_white(raw));
  if (!value.empty()) set.insert(std::move(value));
}

// Tells from a reflog subject whether the user made the commit here. A merge or pull counts only
// with "Merge made": a fast-forward merely moves the branch to a commit that someone else may have
// written.
bool is_own_commit(std::string_view subject) {
  if (subject.starts_with("commit:") || subject.starts_with("commit (initial):") ||
      subject.starts_with("commit (merge):"))
    return true;
  bool merge_made = subject.find("Merge made") != std::string_view::npos;
  return merge_made && (subject.starts_with("merge ") || subject.starts_with("pull"));
}

// %x00 puts a NUL between hash and subject, a byte that neither can contain, so the first one is
// the boundary.
std::vector<std::string> own_commits(const fs::path& folder) {
  std::vector<std::string> hashes;
  for (const auto& line :
       split_lines(git_output(folder, {"reflog", "--all", "--format=%H%x00%gs"}, GitPaths::kOwnBytes))) {
    size_t nul = line.find('\0');
    if (nul == std::string::npos) continue;
    if (is_own_commit(std::string_view(line).substr(nul + 1))) hashes.push_back(line.substr(0, nul));
  }
  return hashes;
}

// --no-walk reads just the given commits and not their ancestors, which may be other people's.
// --ignore-missing passes over hashes whose objects are gone, and any_status keeps what git
// printed even if it exits with an error. The hashes go through standard input because a long
// reflog could exceed the limit on argument length.
std::set<std::string> commit_authors(const fs::path& folder, const std::vector<std::string>& hashes) {
  std::set<std::string> emails;
  if (hashes.empty()) return emails;
  // git could not run or timed out: the output is empty and nothing is added
  const std::string out =
      git_output(folder,
                 GitCall{.args = {"log", "--no-walk", "--ignore-missing", "--stdin", "--format=%ae"},
                         .input = join(hashes, "\n"),
                         .any_status = true},
                 GitPaths::kOwnBytes);
  for (const auto& line : split_lines(out)) add_value(emails, line);
  return emails;
}

// Scans every word of the remote listing, so names and the "(fetch)" marks fall out at the host
// test. A URL that continues with "Ann:pw@" after its scheme gives "ann".
void remote_logins(const std::string& remotes, std::set<std::string>& logins) {
  std::istringstream words(remotes);
  for (std::string word; words >> word;) {
    if (word.find(kGithubHost) == std::string::npos) continue;
    size_t scheme = word.find("://");
    if (scheme == std::string::npos) continue;  // scp-style remotes carry no user name we read
    std::string rest = word.substr(scheme + 3);
    size_t at = rest.find('@');
    if (at == std::string::npos) continue;
    std::string user = rest.substr(0, at);
    // Drops a password after the colon, so it never reaches identity.json. Without a colon, find
    // gives npos and the whole name stays.
    user = user.substr(0, user.find(':'));
    if (!user.empty() && user != "git") logins.insert(lower_full(user));
  }
}

// Each line is a configuration key followed by its value; the second word is the user name, and a
// line without one is skipped.
void credential_logins(const std::string& config, std::set<std::string>& logins) {
  for (const auto& line : split_lines(config)) {
    std::istringstream words(line);
    std::string first, second;
    if (words >> first >> second) logins.insert(lower_full(second));
  }
}

size_t indentation(std::string_view line) { return line.size() - trim_white_start(line).size(); }

}  // namespace

Me identity_file() {
  auto text = read_text_file(identity_path());
  if (!text) return {};
  return parse_identity(*text).value_or(Me{});
}

// Both arrays are created before the loops, so an empty set is written as [] and not left out;
// parse_identity would refuse a file that lacks a key.
Json identity_json(const Me& me) {
  Json out = Json::object();
  out["emails"] = Json::array();
  for (const auto& e : me.emails) out["emails"].push_back(e);
  out["logins"] = Json::array();
  for (const auto& l : me.logins) out["logins"].push_back(l);
  return out;
}

Status write_identity_file(const Me& me) {
  return replace_file_atomically(identity_path(), dump_json_pretty(identity_json(me)));
}

// Lower-cases first, so the suffix matches in any case. The local part "12+Ann" gives "ann", and
// "Ann" without a plus gives the same.
std::optional<std::string> noreply_login(std::string_view email) {
  std::string lower = lower_full(email);
  if (!lower.ends_with(kNoreplySuffix)) return std::nullopt;
  std::string local = lower.substr(0, lower.size() - kNoreplySuffix.size());
  size_t plus = local.find('+');
  std::string login = plus == std::string::npos ? local : local.substr(plus + 1);
  if (login.empty()) return std::nullopt;
  return login;
}

Me discover_identity_from_git(const fs::path& folder) {
  Me me;
  me.emails = commit_authors(folder, own_commits(folder));
  add_value(me.emails, git_output(folder, {"config", "user.email"}, GitPaths::kOwnBytes));
  // The call before answers with the value in force in the folder; this one adds the user-wide
  // address that a repository setting would hide.
  add_value(me.emails, git_output(folder, {"config", "--global", "user.email"}, GitPaths::kOwnBytes));
  remote_logins(git_output(folder, {"remote", "-v"}, GitPaths::kOwnBytes), me.logins);
  credential_logins(git_output(folder, {"config", "--get-regexp", "credential\\..*username"}, GitPaths::kOwnBytes),
                    me.logins);
  // Must come after the e-mails are complete, since it derives logins from them.
  for (const auto& email : me.emails)
    if (auto login = noreply_login(email)) me.logins.insert(*login);
  return me;
}

// Reads the file by line and indentation, without a YAML parser, so it depends on the layout of
// the file: user names are recognised at exactly eight columns.
std::set<std::string> hosts_file_logins() {
  const char* home = std::getenv("HOME");
  fs::path path = fs::path(home ? home : "") / ".config/gh/hosts.yml";
  std::set<std::string> logins;
  auto text = read_text_file(path);
  if (!text || !is_valid_utf8(*text)) return logins;
  bool users = false;
  for (const auto& line : split_lines(*text)) {
    size_t indent = indentation(line);
    std::string_view trimmed = trim_white(line);
    // A line indented by less than five opens the list if it is "users:" and otherwise closes it,
    // as does an empty line. Deeper lines leave the state alone.
    if (indent < 5) users = trimmed == "users:";
    if (trimmed.starts_with("user:")) add_value(logins, trimmed.substr(5));
    // Under "users:", eight spaces and "ann:" add "ann"; the settings nested below a user are
    // indented further and are passed over.
    if (users && indent == 8 && !trimmed.empty() && trimmed.ends_with(':')) {
      add_value(logins, trimmed.substr(0, trimmed.find_last_not_of(':') + 1));
    }
  }
  return logins;
}

// Values are only added: one deleted from identity.json by hand returns at the next pass if git or
// the hosts file still shows it.
Me gather_identity(const std::vector<std::string>& folders) {
  Me merged = identity_file();
  merged.logins.merge(hosts_file_logins());
  for (const auto& folder : folders) {
    Me found = discover_identity_from_git(folder);
    merged.emails.merge(found.emails);
    merged.logins.merge(found.logins);
  }
  if (merged != identity_file()) {
    (void)write_identity_file(merged);  // a failed write leaves the old file; the next pass tries again
  }
  return merged;
}

// Reads the file anew at each call, so a change to it shows at once. The Result always holds a
// value, since identity_file turns trouble into an empty record.
Result<Json> identity_summary() { return identity_json(identity_file()); }

Command identity_summary_command() {
  Command command;
  command.name = "identity_summary";
  command.runs = Runs::kOnCall;
  command.body = [](const CommandArgs&) { return identity_summary(); };
  command.answer = "Identity";
  return command;
}

Status register_identity_commands(CommandTable& table) { return table.add(identity_summary_command()); }

}  // namespace korvel
