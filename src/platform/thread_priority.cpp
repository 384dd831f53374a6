#include "platform/thread_priority.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {
namespace {

// From linux/ioprio.h, which Debian's libc headers do not wrap.
constexpr int kIoprioWhoProcess = 1;  // with id 0: the calling thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioLowestLevel = 7;

int ioprio_get() { return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0)); }
int ioprio_set(int value) { return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value)); }

Status set_policy(int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // pid 0 is the calling thread for the sched_* calls on Linux.
  if (::sched_setscheduler(0, policy, &param) != 0) return std::unexpected(errno_error("sched_setscheduler", errno));
  return {};
}

}  // namespace

Result<ThreadPriority> current_thread_priority() {
  ThreadPriority now;
  now.policy = ::sched_getscheduler(0);
  if (now.policy < 0) return std::unexpected(errno_error("sched_getscheduler", errno));
  sched_param param{};
  if (::sched_getparam(0, &param) != 0) return std::unexpected(errno_error("sched_getparam", errno));
  now.sched_priority = param.sched_priority;
  now.io_priority = ioprio_get();
  if (now.io_priority < 0) return std::unexpected(errno_error("ioprio_get", errno));
  return now;
}

Result<ThreadPriority> lower_thread_priority() {
  auto previous = current_thread_priority();
  if (!previous) return previous;
  if (auto st = set_policy(SCHED_BATCH, 0); !st) return std::unexpected(st.error());
  // a refused I/O priority leaves the CPU part in force, which is most of it
  (void)ioprio_set((kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel);
  return previous;
}

void restore_thread_priority(const ThreadPriority& previous) {
  (void)set_policy(previous.policy, previous.sched_priority);  // best effort, as documented
  (void)ioprio_set(previous.io_priority);                      // best effort, as documented
}

}  // namespace korvel
