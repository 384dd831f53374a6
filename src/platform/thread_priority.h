// The "utility" priority of a long background job (a folder import), on
// Linux: the calling thread is moved to the SCHED_BATCH scheduling policy and
// to the lowest best-effort I/O priority. Both changes can be undone by the
// same thread without any privilege, which is why nice values (raising one
// back needs CAP_SYS_NICE) are not used.
#pragma once

#include "base/result.h"

namespace korvel {

// The calling thread's scheduling policy and I/O priority as they were.
struct ThreadPriority {
  int policy = 0;          // SCHED_OTHER, SCHED_BATCH, ...
  int sched_priority = 0;  // the static priority of that policy (0 for the normal ones)
  int io_priority = 0;     // the raw ioprio value (class and level); 0: none set
};

// Reads the calling thread's current priority, then lowers it to the utility
// class. Answers the previous priority, to hand to restore_thread_priority.
// Fails, changing nothing, when the current priority cannot be read or the
// scheduling policy cannot be changed (a real-time thread, for one); a
// refused I/O priority alone is not a failure.
[[nodiscard]] Result<ThreadPriority> lower_thread_priority();

// Puts the calling thread's scheduling policy and I/O priority back as
// `previous` recorded them. Best effort: a refusal is ignored.
void restore_thread_priority(const ThreadPriority& previous);

// The calling thread's priority as it is now (for tests).
[[nodiscard]] Result<ThreadPriority> current_thread_priority();

}  // namespace korvel
