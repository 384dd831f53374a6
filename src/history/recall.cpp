#include "history/recall.h"
#include "history/recall_test_hooks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/threads.h"
#include "history/memory_client.h"
#include "history/talk_index.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the caller waits past the deadline for the worker to kill and
// reap the program (it does so as soon as the deadline passes).
constexpr std::chrono::seconds kStopGrace{2};

std::mutex hooks_mu;
RecallClient recall_client;                       // guarded by hooks_mu; empty: the real exchange
std::optional<std::chrono::milliseconds> budget;  // guarded by hooks_mu; none: kRecallBudget

// The recall's lines go to standard error alone.
void say(const std::string& line) {
  const std::string text = fmt::format("{}: {}\n", kMemoryConnector, line);
  std::fputs(text.c_str(), stderr);
}

using Work = std::function<Result<std::vector<Event>>(const fs::path&, const std::string&, Clock::time_point)>;

Work current_work() {
  std::lock_guard<std::mutex> l(hooks_mu);
  if (!recall_client) return brenlow_recall;
  return [client = recall_client](const fs::path& program, const std::string& project, Clock::time_point) {
    return client(program, project);
  };
}

std::chrono::milliseconds current_budget() {
  std::lock_guard<std::mutex> l(hooks_mu);
  return budget.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kRecallBudget));
}

RecallOutcome failed(std::string reason) {
  say("quiet this time: " + reason);
  return RecallOutcome{{}, std::move(reason)};
}

RecallOutcome out_of_time(std::chrono::milliseconds limit) {
  say(fmt::format("over its {} budget, answering without it", duration_text(limit)));
  return RecallOutcome{{}, fmt::format("{} did not answer within {}", kMemoryProgram, duration_text(limit))};
}

}  // namespace

std::optional<fs::path> find_memory_program() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / kMemoryProgram;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void set_recall_client(RecallClient client) {
  std::lock_guard<std::mutex> l(hooks_mu);
  recall_client = std::move(client);
}

void set_recall_budget_for_tests(std::optional<std::chrono::milliseconds> value) {
  std::lock_guard<std::mutex> l(hooks_mu);
  budget = value;
}

RecallOutcome recall_decisions(const std::string& project) {
  auto program = find_memory_program();
  if (!program) return failed(errno_error(kMemoryProgram, ENOENT).message);
  const Work work = current_work();
  const auto limit = current_budget();
  const auto deadline = Clock::now() + limit;
  // The worker owns its promise; an answer that comes too late is dropped.
  auto promise = std::make_shared<std::promise<Result<std::vector<Event>>>>();
  auto answer = promise->get_future();
  spawn_detached("recall", [promise, work, program = *program, project, deadline] {
    try {
      promise->set_value(work(program, project, deadline));
    } catch (...) {
      promise->set_exception(std::current_exception());  // the worker ended without an outcome
    }
  });
  if (answer.wait_until(deadline) != std::future_status::ready) {
    // The real exchange kills and reaps the program at the deadline; waiting
    // that moment out means no child outlives the recall.
    (void)answer.wait_for(kStopGrace);
    return out_of_time(limit);
  }
  Result<std::vector<Event>> events = fail("");
  try {
    events = answer.get();
  } catch (...) {
    const std::string lost = "channel is empty and sending half is closed";
    say(lost);
    return RecallOutcome{{}, lost};
  }
  if (!events && events.error().message == kRecallOutOfTime) return out_of_time(limit);
  if (!events) return failed(events.error().message);
  return RecallOutcome{std::move(*events), std::nullopt};
}

std::vector<Event> recall_with_budget(const std::string& project) { return recall_decisions(project).events; }

}  // namespace korvel
