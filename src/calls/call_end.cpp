#include "calls/call_end.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/events.h"
#include "base/file.h"
#include "base/launch_log.h"
#include "base/threads.h"
#include "calls/session_messages.h"
#include "capture/capture_state.h"
#include "local/store.h"
#include "platform/atomic_file.h"

namespace korvel {
namespace {

constexpr const char* kCallLanguageFile = "call-language";

Status record_end_time(const StoreAccess& store_access, const std::string& session_id) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto timeline = (*s)->timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  return (*timeline)->execute("UPDATE sessions SET ended_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?1",
                              session_id);
}

// The pages show an error message's text in the call's feed, which stays
// on screen after the stop.
std::string end_not_saved_message(const std::string& cause) {
  Json message = Json::object();
  message["t"] = "error";
  message["code"] = "call_end";
  message["message"] = fmt::format(fmt::runtime(kCallEndNotSaved), cause);
  return dump_json(message);
}

// The call ends under way, so that the process waits for them before it ends.
class CallEnds {
 public:
  void begin() {
    std::lock_guard<std::mutex> l(mu_);
    ++running_;
  }
  void done() {
    std::lock_guard<std::mutex> l(mu_);
    --running_;
    all_done_.notify_all();
  }
  bool wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    return all_done_.wait_until(l, deadline, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable all_done_;
  int running_ = 0;
};

CallEnds& call_ends() {
  static auto* ends = new CallEnds();  // never destroyed: detached threads
  return *ends;
}

}  // namespace

void end_call(CallEndContext context, std::chrono::milliseconds delay) {
  const auto started = std::chrono::steady_clock::now();
  // sleep_for resumes after a signal for the rest of the time
  std::this_thread::sleep_for(delay);
  if (context.stop) queue_bye(context.session_outbox, *context.stop);
  // The end time tells the pages that the call is complete: its last lines come first.
  if (context.device_lines) context.device_lines->finish(started + delay + kLastLinesWait);
  if (auto st = record_end_time(context.store_access, context.session_id); !st) {
    launch_log("call end was not saved: " + st.error().message);
    emit_event(kPanelEvent, Json(end_not_saved_message(st.error().message)));
  }
  call_finishing().store(false);
  release_call_end(std::move(context));
}

void start_call_end(CallEndContext context) {
  call_ends().begin();  // before the thread runs: a quit right after the stop waits for it
  spawn_detached("call end", [context = std::move(context)]() mutable {
    end_call(std::move(context));
    call_ends().done();
  });
}

bool finish_call_ends(const std::function<void()>& stop_running_call, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // a stop starts its call's end before it returns: that end is counted by then
  if (stop_running_call) stop_running_call();
  return call_ends().wait(deadline);
}

void queue_bye(const OutboxSender& session_outbox, std::atomic<bool>& stop) {
  (void)session_outbox.try_send(bye_message());  // a link that has ended drops it
  stop.store(true);
}

void release_call_end(CallEndContext context) {
  if (context.stop) context.stop->store(true);
  if (context.device_lines) context.device_lines->call_ended();
  // the context goes out of scope here: its sender and flag references drop
}

std::string read_call_language() {
  auto content = read_file(data_dir() / kCallLanguageFile);
  return content && *content == "other" ? "other" : "english";
}

Result<Json> set_call_language(std::string_view language) {
  if (language != "english" && language != "other") return fail("A call language is english or other");
  if (auto st = replace_file_atomically(data_dir() / kCallLanguageFile, language); !st) {
    return std::unexpected(st.error());
  }
  return Json(std::string(language));
}

Status register_call_language_commands(CommandTable& table) {
  std::vector<Command> commands = {
      {.name = "call_language",
       .body = [](const CommandArgs&) -> Result<Json> { return Json(read_call_language()); },
       .answer = "text"},
      {.name = "set_call_language",
       .args = {{"language", ArgType::kText, {}}},
       .body = [](const CommandArgs& a) { return set_call_language(a.text("language")); },
       .answer = "text"},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
