// Turns the recent history of one git repository into timeline events: one
// commit event per commit and one edit event per file it touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local/event.h"

namespace korvel {

inline constexpr size_t kHistoryBranches = 10;
inline constexpr const char* kHistoryCommitsPerBranch = "200";

// The events of the first-parent, non-merge history (at most 200 commits) of
// the 10 most recently committed local branches, each commit once, optionally
// limited by `since` (passed as "--since=<since>"). Actors are `me` when the
// author e-mail or its no-reply login belongs to identity.json merged with
// what git shows of the user in this repository. Never fails; writes nothing.
std::vector<Event> import_git_history(const std::string& repo, const std::optional<std::string>& since);

}  // namespace korvel
