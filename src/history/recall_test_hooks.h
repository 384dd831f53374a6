// What tests change in the process-wide recall. Only tests and recall.cpp
// include this.
#pragma once

#include <chrono>
#include <optional>

#include "history/recall.h"

namespace korvel {

// Installs a client in place of the real exchange with the program (none:
// the real one, `brenlow_recall`). Thread-safe.
void set_recall_client(RecallClient client);

// Shortens the recall's wait; none restores kRecallBudget.
// Process-wide: the recall runs from start-up and page commands, which hold
// no recall object to give it to.
void set_recall_budget_for_tests(std::optional<std::chrono::milliseconds> budget);

}  // namespace korvel
