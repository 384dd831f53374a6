// Whether another process is busy, judged by the CPU time it uses.
// Header-only: the benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace korvel::testing {

// The CPU time (user and system, in clock ticks, all threads) that process
// `pid` has used, or nothing once it has gone.
inline std::optional<long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t name_end = stat.rfind(')');  // the name may hold spaces and parentheses
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name come the state (field 3) ... utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Waits until process `pid` has used no CPU time for `quiet` on end: it has
// done all the work it was given and waits for more. Gives up after `limit`
// (a guard against a hang, not a measure). False when it gave up or the
// process has gone.
inline bool wait_until_idle(pid_t pid, std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                            std::chrono::seconds limit = std::chrono::seconds(240)) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + limit;
  std::optional<long long> last = cpu_ticks(pid);
  auto still_since = Clock::now();
  while (last && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<long long> now = cpu_ticks(pid);
    if (now != last)
      still_since = Clock::now();
    else if (Clock::now() - still_since >= quiet)
      return true;
    last = now;
  }
  return false;
}

}  // namespace korvel::testing
