#include "history/agent_notes.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "history/claude_code.h"
#include "history/codex.h"
#include "history/cursor.h"
#include "history/transcript_file.h"
#include "platform/agent_paths.h"

namespace korvel {
namespace {

using Clock = std::chrono::system_clock;

// Which files of a store are read: all of them, or those modified at or
// after the cut-off.
struct Window {
  std::optional<Clock::time_point> cutoff;

  // A file whose modification time cannot be read is not read. What is not a
  // regular file is let through whatever its time: the reader refuses it
  // unread and counts it, so that it is seen in the launch log.
  bool admits(const std::filesystem::path& file) const {
    if (!cutoff) return true;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return mtime >= *cutoff;
  }
};

// What one agent's pass read and what it could not, for the launch log.
class Tally {
 public:
  explicit Tally(std::string_view agent) : agent_(agent) {}

  void read(const TranscriptRead& result, const std::filesystem::path& file) {
    switch (result.outcome) {
      case TranscriptOutcome::kRead:
        ++files_read_;
        break;
      case TranscriptOutcome::kCannotOpen:
        unread("could not be opened", result.detail);
        break;
      case TranscriptOutcome::kNotRegularFile:
        unread("not a regular file", path_text(file) + " (" + result.detail + ")");
        break;
      case TranscriptOutcome::kEmpty:
        unread("empty", path_text(file));
        break;
      case TranscriptOutcome::kNoReadableLine:
        unread("without a readable line", path_text(file));
        break;
      case TranscriptOutcome::kNoWorkingFolder:
        unread("without a working folder", path_text(file));
        break;
      case TranscriptOutcome::kSubAgent:
        unread("sub-agent sessions", path_text(file));
        break;
    }
    notes_ += result.notes.size();
    if (result.stopped_at_line > 0) {
      add(stopped_, "stopped early at a line that is not UTF-8 or could not be read",
          path_text(file) + ":" + std::to_string(result.stopped_at_line));
    }
    if (result.unfinished_last_line) add(stopped_, "ended in an unfinished line (skipped)", path_text(file));
    if (result.too_long_lines > 0) {
      add(stopped_, "lines over " + std::to_string(kMaxTranscriptLineBytes >> 20) + " MiB (skipped)",
          path_text(file) + ":" + std::to_string(result.first_too_long_line), result.too_long_lines);
    }
    if (result.too_deep_lines > 0) {
      add(stopped_, "lines nested over " + std::to_string(kMaxJsonDepth) + " levels deep (skipped)",
          path_text(file) + ":" + std::to_string(result.first_too_deep_line), result.too_deep_lines);
    }
  }

  void unread(const std::string& reason, const std::string& example) { add(unread_, reason, example); }
  void chats(size_t workspaces, size_t chats) {
    workspaces_ = workspaces;
    chats_ = chats;
  }
  void notes(size_t n) { notes_ = n; }

  bool has_problems() const { return !unread_.empty() || !stopped_.empty(); }
  bool has_anything() const { return files_read_ > 0 || chats_ > 0 || workspaces_ > 0 || has_problems(); }

  const std::string& agent() const { return agent_; }

  // What could not be read, as the line shows it; empty when all was read.
  std::string problems() const {
    std::string text;
    append(text, "; not read: ", unread_);
    append(text, "; read in part: ", stopped_);
    return text;
  }

  std::string line(bool cursor) const {
    std::string text = "agents: " + agent_ + ": ";
    if (cursor) {
      text += std::to_string(workspaces_) + " workspaces, " + std::to_string(chats_) + " chats read, ";
    } else {
      text += std::to_string(files_read_) + " files read, ";
    }
    text += std::to_string(notes_) + " notes";
    return text + problems();
  }

 private:
  using Reasons = std::map<std::string, std::pair<size_t, std::string>>;  // reason -> count, first example

  static void add(Reasons& reasons, const std::string& reason, const std::string& example, size_t count = 1) {
    auto [it, inserted] = reasons.try_emplace(reason, 0, example);
    it->second.first += count;
  }

  static void append(std::string& text, std::string_view lead, const Reasons& reasons) {
    if (reasons.empty()) return;
    text += lead;
    bool first = true;
    for (const auto& [reason, entry] : reasons) {
      if (!first) text += ", ";
      first = false;
      text += std::to_string(entry.first) + " " + reason + " (first: " + entry.second + ")";
    }
  }

  std::string agent_;
  size_t files_read_ = 0;
  size_t notes_ = 0;
  size_t workspaces_ = 0;
  size_t chats_ = 0;
  Reasons unread_;
  Reasons stopped_;
};

// What the recent read last found unreadable, per agent. It runs every few
// minutes and the same states (sub-agent files, remote workspaces) stay for
// days: each is logged once, and again only when it changes.
std::mutex recent_problems_mu;
std::map<std::string, std::string> recent_problems;  // guarded by recent_problems_mu

void log_tally(const Tally& tally, const Window& window, bool cursor) {
  if (!window.cutoff) {
    if (tally.has_anything()) launch_log(tally.line(cursor));
    return;
  }
  std::string problems = tally.problems();
  {
    std::lock_guard<std::mutex> l(recent_problems_mu);
    std::string& last = recent_problems[tally.agent()];
    if (last == problems) return;
    last = problems;
  }
  if (!problems.empty()) launch_log(tally.line(cursor));
}

void append_notes(std::vector<Event>& all, std::vector<Event>&& notes) {
  all.insert(all.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
}

void read_claude(const Window& window, std::vector<Event>& all) {
  auto root = claude_projects_dir();
  Tally tally("Claude Code");
  for (const auto& file : list_claude_transcripts(root)) {
    if (!window.admits(file)) continue;
    auto result = read_claude_transcript(file);
    tally.read(result, file);
    append_notes(all, std::move(result.notes));
  }
  // Transcripts that the layout does not make sessions of a project folder
  // (sub-agent files nested in a session's folder, files in the root) are
  // counted so that none goes unnoticed.
  for (const auto& file : unlisted_claude_files(root)) {
    if (window.admits(file)) tally.unread("outside the project folders' top level", path_text(file));
  }
  log_tally(tally, window, false);
}

void read_codex(const Window& window, std::vector<Event>& all) {
  Tally tally("Codex");
  for (const auto& file : list_jsonl_files(codex_sessions_dir())) {
    if (!window.admits(file)) continue;
    auto result = read_codex_rollout(file);
    tally.read(result, file);
    append_notes(all, std::move(result.notes));
  }
  log_tally(tally, window, false);
}

void read_cursor(const Window& window, std::vector<Event>& all) {
  auto folder = cursor_user_dir();
  // The global database changes whenever any chat does: one check decides
  // whether Cursor is read at all.
  if (window.cutoff && !window.admits(cursor_global_state_db(folder))) return;
  auto result = read_cursor_chats(folder);
  Tally tally("Cursor");
  tally.chats(result.workspaces_read, result.chats_read);
  tally.notes(result.notes.size());
  for (const auto& [reason, where] : result.unread) tally.unread(reason, where);
  log_tally(tally, window, true);
  append_notes(all, std::move(result.notes));
}

std::vector<Event> read_all(const Window& window) {
  std::vector<Event> notes;
  read_claude(window, notes);
  read_codex(window, notes);
  read_cursor(window, notes);
  std::stable_sort(notes.begin(), notes.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
  return notes;
}

}  // namespace

std::vector<Event> read_agent_notes() { return read_all(Window{}); }

std::vector<Event> read_recent_agent_notes() { return read_recent_agent_notes_at(Clock::now()); }

std::vector<Event> read_recent_agent_notes_at(Clock::time_point now) {
  return read_all(Window{now - kAgentNotesWindow});
}

std::vector<Event> notes_of_project(const std::vector<Event>& events, std::string_view project) {
  std::vector<Event> kept;
  for (const auto& event : events) {
    if (event.project && *event.project == project) kept.push_back(event);
  }
  return kept;
}

}  // namespace korvel
