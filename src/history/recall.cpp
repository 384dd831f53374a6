#include "history/recall.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/data_dir.h"
#include "base/sqlite.h"
#include "base/threads.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::mutex hooks_mu;
RecallClient recall_client;                         // guarded by hooks_mu; empty: nothing to ask
std::optional<std::chrono::milliseconds> budget;    // guarded by hooks_mu; none: kRecallBudget
TalkIndex talk_index;                               // guarded by hooks_mu

void say(const std::string& line) { std::fprintf(stderr, "korvel: %s\n", line.c_str()); }

RecallClient current_client() {
  std::lock_guard<std::mutex> l(hooks_mu);
  return recall_client;
}

std::chrono::milliseconds current_budget() {
  std::lock_guard<std::mutex> l(hooks_mu);
  return budget.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kRecallBudget));
}

// Deletes all rows of `table` when it exists.
Status empty_table(Db& db, std::string_view table) {
  auto present = db.has_table(table);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};  // never created: nothing to empty
  return db.exec(fmt::format("DELETE FROM {};", table));
}

Status clear_talk_file() {
  const fs::path file = data_dir() / "talk.sqlite";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};  // no talk index yet: nothing to empty
  auto db = Db::open(file.string(), OpenMode::kReadWrite);
  if (!db) return std::unexpected(db.error());
  for (std::string_view table : {"talk_fts", "rows", "seen"}) {
    if (auto st = empty_table(*db, table); !st) return st;
  }
  return {};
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

std::vector<Event> recall_with_budget(const std::string& project) {
  auto program = find_memory_program();
  if (!program) {
    say(fmt::format("recall: {} is not installed", kMemoryProgram));
    return {};
  }
  RecallClient client = current_client();
  if (!client) {
    say(fmt::format("recall: no client for {} in this build", kMemoryProgram));
    return {};
  }
  // The thread may outlive the wait; it owns its promise and writes nothing else.
  auto promise = std::make_shared<std::promise<Result<std::vector<Event>>>>();
  auto answer = promise->get_future();
  spawn_detached("recall", [promise, client, program = *program, project] {
    try {
      promise->set_value(client(program, project));
    } catch (...) {
      promise->set_value(fail("the recall stopped unexpectedly"));
    }
  });
  if (answer.wait_for(current_budget()) != std::future_status::ready) {
    say(fmt::format("recall: {} did not answer in time for {}", kMemoryProgram, project));
    return {};
  }
  auto events = answer.get();
  if (!events) {
    say(fmt::format("recall: {} failed for {}: {}", kMemoryProgram, project, events.error().message));
    return {};
  }
  if (events->empty()) say(fmt::format("recall: {} recalled nothing for {}", kMemoryProgram, project));
  return std::move(*events);
}

void set_talk_index(TalkIndex index) {
  std::lock_guard<std::mutex> l(hooks_mu);
  if (index.refresh) talk_index.refresh = std::move(index.refresh);
  if (index.clear) talk_index.clear = std::move(index.clear);
}

void talk_refresh_thread() {
  std::function<void()> refresh;
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    refresh = talk_index.refresh;
  }
  if (refresh) refresh();  // no talk index in this build: nothing to refresh
}

Status clear_talk_index() {
  std::function<Status()> clear;
  {
    std::lock_guard<std::mutex> l(hooks_mu);
    clear = talk_index.clear;
  }
  return clear ? clear() : clear_talk_file();
}

}  // namespace korvel
