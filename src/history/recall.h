// The work-history services that the source import and the start-up use but
// that live with the coding-agent side: the recall of recorded decisions from
// the outside memory program "brenlow-mcp", and the talk index of the
// coding-agent transcripts (talk.sqlite).
//
// Until their real implementations land, each is a seam: the real client
// installs itself with set_recall_client / set_talk_index, and the defaults
// here answer as an absent service does (nothing recalled, nothing indexed).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "local/event.h"

namespace korvel {

// The outside memory program, looked up on PATH by this name.
inline constexpr const char* kMemoryProgram = "brenlow-mcp";
inline constexpr std::chrono::seconds kRecallBudget{25};

// The first executable regular file named kMemoryProgram in the folders of
// PATH (links followed); none when PATH is unset or no folder has one.
std::optional<std::filesystem::path> find_memory_program();

// Asks the program at `program` for the decisions recorded about `project`;
// answers events of kind decision and source kind brenlow, or an error.
using RecallClient =
    std::function<Result<std::vector<Event>>(const std::filesystem::path& program, const std::string& project)>;

// Installs the client recall_with_budget uses (none: the default, which
// recalls nothing). Thread-safe.
void set_recall_client(RecallClient client);

// The decisions the memory program holds about `project`. Runs the client on
// a thread of its own and waits at most kRecallBudget. When the program is
// not installed, no client is there, the client fails, times out or answers
// nothing, writes one line to standard error (not to the launch log) and
// answers the empty list. Never fails; takes no lock.
std::vector<Event> recall_with_budget(const std::string& project);

// Shortens the recall's wait (tests); none restores kRecallBudget.
// Process-wide: the recall runs from start-up and page commands, which hold
// no recall object to give it to.
void set_recall_budget_for_tests(std::optional<std::chrono::milliseconds> budget);

// ---- the talk index of coding-agent transcripts ----

struct TalkIndex {
  std::function<void()> refresh;  // one refresh of talk.sqlite; returns when done or busy
  std::function<Status()> clear;  // empties talk_fts, rows and seen under the index's lock
};

// Installs the real talk index (an empty member keeps the default). Thread-safe.
void set_talk_index(TalkIndex index);

// Body of a detached thread: one refresh of the talk index, then it ends.
// Without a talk index installed it does nothing.
void talk_refresh_thread();

// Empties the talk index: "DELETE FROM talk_fts; DELETE FROM rows; DELETE
// FROM seen;". Without a talk index installed, runs those deletions on
// talk.sqlite of the data directory when the file exists (each table only
// when present); no file: nothing to empty, success. Answers the database's
// error text on failure.
[[nodiscard]] Status clear_talk_index();

}  // namespace korvel
