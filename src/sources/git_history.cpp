/*
 * Lists the local branches, newest commit first, runs one git log for each and parses its output
 * into events. log_format and read_header are two halves of one private format and must change
 * together. The set of seen hashes is shared by all branches of a run, so a commit reachable from
 * several is reported under the most recently committed of them.
 */
#include "sources/git_history.h"

#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "sources/git.h"
#include "sources/identity.h"
#include "sources/roots.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

constexpr char kRecordSeparator = '\x01';
constexpr char kFieldSeparator = '\x02';

struct CommitHeader {
  std::string hash, date, email, subject;
};

// Keeps empty pieces: n separators give n + 1 pieces, and empty text gives one empty piece.
std::vector<std::string> split_at(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// Expects the five fields of log_format in their order. Index 3, the author name, is required but
// not used.
std::optional<CommitHeader> read_header(const std::string& line) {
  auto fields = split_at(line, kFieldSeparator);
  if (fields.size() < 5) return std::nullopt;
  return CommitHeader{fields[0], fields[1], fields[2], fields[4]};
}

// Trims and lower-cases the address as add_value in identity.cpp does for discovered ones, so that
// the two compare equal. A no-reply address with the local part "12+Ann" also matches the login
// "ann".
bool is_mine(const Me& me, const std::string& email) {
  std::string address = lower_full(trim_white(email));
  if (me.emails.contains(address)) return true;
  auto login = noreply_login(address);
  return login && me.logins.contains(*login);
}

// The record separator leads the header instead of closing it, because --name-only prints the
// files after the header: a record then holds a commit and its files.
std::string log_format() {
  std::string f = "--pretty=tformat:";
  f += kRecordSeparator;
  for (const char* field : {"%H", "%cI", "%ae", "%an"}) f += std::string(field) + kFieldSeparator;
  return f + "%s";
}

// Holds references only, so it must not outlive the strings and the identity it was built from.
struct BranchContext {
  const std::string& project;
  const std::string& branch;
  const Me& me;
};

// The id leaves the branch out, so a commit keeps its id whichever branch it is met on.
Event commit_event(const BranchContext& ctx, const CommitHeader& header, Actor actor) {
  Event e;
  e.id = "git:" + ctx.project + ":" + header.hash;
  e.ts = header.date;
  e.kind = EventKind::kCommit;
  e.project = ctx.project;
  e.actor = actor;
  e.text = header.subject;
  e.entities.push_back({EntityKind::kBranch, ctx.branch, ctx.branch, 0, 0});
  e.source = {SourceKind::kGit, ctx.project + " " + ctx.branch, header.hash};
  return e;
}

// Copies the commit event, so the edit shares its time, actor, project and source; the path added
// to the id keeps the files of one commit apart.
Event file_event(const Event& commit, const std::string& path) {
  Event e = commit;
  e.id = commit.id + ":" + path;
  e.kind = EventKind::kEdit;
  e.text = path;
  e.entities = {{EntityKind::kFile, path, path, 0, path.size()}};
  return e;
}

void read_branch_log(const BranchContext& ctx, const std::string& log, std::unordered_set<std::string>& seen,
                     std::vector<Event>& events) {
  auto records = split_at(log, kRecordSeparator);
  // Piece 0 is what precedes the first separator, never a record. Output of a failed git call is
  // empty and ends here with no events.
  for (size_t r = 1; r < records.size(); ++r) {
    auto lines = split_lines(records[r]);
    if (lines.empty()) continue;
    auto header = read_header(lines[0]);
    if (!header) continue;                            // malformed record: skipped
    if (!seen.insert(header->hash).second) continue;  // met on an earlier branch
    Event commit = commit_event(ctx, *header, is_mine(ctx.me, header->email) ? Actor::kMe : Actor::kThem);
    events.push_back(commit);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view path = trim_white(lines[i]);
      if (!path.empty()) events.push_back(file_event(commit, std::string(path)));
    }
  }
}

}  // namespace

std::vector<Event> import_git_history(const std::string& repo, const std::optional<std::string>& since) {
  std::string project = project_name(repo);
  Me me = identity_file();
  Me found = discover_identity_from_git(repo);
  me.emails.merge(found.emails);
  me.logins.merge(found.logins);

  // Full ref names: a short name can be taken for a folder or a tag of the
  // same name, which git then calls ambiguous.
  constexpr std::string_view kHeads = "refs/heads/";
  std::vector<std::string> branches;
  for (auto& line : split_lines(git_output(
           repo, {"for-each-ref", "--sort=-committerdate", "--format=%(refname)", "refs/heads"}, GitPaths::kOwnBytes)))
    if (!line.empty()) branches.push_back(line.starts_with(kHeads) ? std::move(line) : std::string(kHeads) + line);
  // The refs come sorted by commit date, newest first, so the cut drops the stalest branches.
  if (branches.size() > kHistoryBranches) branches.resize(kHistoryBranches);

  std::unordered_set<std::string> seen;
  std::vector<Event> events;
  for (const auto& ref : branches) {
    std::vector<std::string> args{"log", "--first-parent",         "--no-merges", "--name-only", "--no-color",
                                  "-n",  kHistoryCommitsPerBranch, log_format()};
    if (since) args.push_back("--since=" + *since);
    args.push_back(ref);
    // Ends the revisions, so git cannot take the ref for a file path.
    args.push_back("--");
    // Every entry was given the "refs/heads/" prefix above, so cutting it by length is valid:
    // "refs/heads/a/b" becomes "a/b".
    const std::string branch = ref.substr(kHeads.size());
    read_branch_log(BranchContext{project, branch, me}, git_output(repo, args, GitPaths::kOwnBytes), seen, events);
  }
  return events;
}

}  // namespace korvel
