// The recall of recorded decisions from the outside memory program
// "brenlow-mcp" (memory_client.h), bounded by a time budget: the exchange
// runs on a worker thread of its own and the caller waits at most the
// budget. At the deadline the program is killed and reaped, and the worker
// ends with it.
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

// Stands in for the memory program's exchange: asks for the decisions
// recorded about `project`; answers events of kind decision and source kind
// brenlow, or an error. A client cannot be stopped: at the deadline the
// caller goes on without it.
using RecallClient =
    std::function<Result<std::vector<Event>>(const std::filesystem::path& program, const std::string& project)>;

// What a recall gave: the events, and why there are none when it failed.
struct RecallOutcome {
  std::vector<Event> events;
  // none: the program answered (perhaps with no decisions). Otherwise the
  // reason, a sentence part: "<error>" or "brenlow-mcp did not answer
  // within 25s".
  std::optional<std::string> failure;
};

// The decisions the memory program holds about `project`. Runs the exchange
// on a worker thread and waits at most the budget (kRecallBudget). Writes to
// standard error only (not the launch log): "brenlow: quiet this time:
// <error>" when it failed (the program not on PATH included), "brenlow: over
// its 25s budget, answering without it" at the deadline, when the real
// exchange's program is also killed and reaped before this returns.
// Never fails; takes no lock.
RecallOutcome recall_decisions(const std::string& project);

// The events of `recall_decisions`; empty when it failed.
std::vector<Event> recall_with_budget(const std::string& project);

}  // namespace korvel
