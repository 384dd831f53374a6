#include "calls/call_end.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/events.h"
#include "base/file.h"
#include "base/launch_log.h"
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

}  // namespace

void end_call(CallEndContext context, std::chrono::milliseconds delay) {
  // sleep_for resumes after a signal for the rest of the time
  std::this_thread::sleep_for(delay);
  if (context.stop) queue_bye(context.session_outbox, *context.stop);
  if (auto st = record_end_time(context.store_access, context.session_id); !st) {
    launch_log("call end was not saved: " + st.error().message);
    emit_event(kPanelEvent, Json(end_not_saved_message(st.error().message)));
  }
  call_finishing().store(false);
  release_call_end(std::move(context));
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
