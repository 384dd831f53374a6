// What tests change in how git runs. Only tests and git.cpp include this.
#pragma once

#include <chrono>

namespace korvel {

// Replaces the deadline of every git call. Process-wide: git runs from free
// functions all over the sources, which carry no runner object.
void set_git_deadline(std::chrono::milliseconds deadline);

}  // namespace korvel
