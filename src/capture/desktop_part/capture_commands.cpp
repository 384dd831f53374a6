/*
 * Builds the entries through which pages reach capture, permissions, source picking and voice
 * input. Each entry ties a command name to a small body that forwards to the function doing the
 * work, with its arguments declared beside it. Bodies that may wait are marked Runs::kTask, and
 * the finished list goes to the table in one call.
 */
#include "capture/desktop_part/capture_commands.h"

#include "capture/capture_state.h"
#include "capture/desktop_part/permissions.h"
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/voice.h"
#include "base/command_table.h"
#include "base/events.h"

namespace korvel {
namespace {

// Gives a lambda that has only a plain value to return the Result<Json> type, as a success.
Result<Json> answer(Json value) { return value; }

}  // namespace

Status register_capture_commands(CommandTable& table) {
  // Designated initializers must follow the field order of Command, and a field left out keeps its
  // default. The name in .args and the one the body looks up, such as "which", are separate
  // strings, so rename both together.
  std::vector<Command> commands = {
      {.name = "capture_counts",
       .body = [](const CommandArgs&) { return answer(capture_counts()); },
       .answer = "CaptureCounts"},
      // Both probe the sound server and the display, and may wait on them.
      {.name = "capture_permissions",
       .runs = Runs::kTask,
       .body = [](const CommandArgs&) { return answer(permission_json(permission_snapshot())); },
       .answer = "PermissionSnapshot"},
      {.name = "capture_ask",
       .runs = Runs::kTask,
       .args = {{"which", ArgType::kText, {}}},
       .body = [](const CommandArgs& a) { return answer(permission_json(capture_ask(a.text("which")))); },
       .answer = "PermissionSnapshot"},
      // Waits up to 120 s for the user's pick: on the blocking pool.
      {.name = "capture_choose",
       .runs = Runs::kTask,
       .body = [](const CommandArgs&) { return capture_choose(); },
       .answer = "CaptureSource"},
      {.name = "capture_source",
       .body = [](const CommandArgs&) { return answer(capture_source()); },
       .answer = "CaptureSource"},
      {.name = "voice_setting",
       .body = [](const CommandArgs&) { return answer(Json(voice_enabled())); },
       .answer = "boolean"},
      {.name = "set_voice",
       .args = {{"on", ArgType::kFlag, {}}},
       .body = [](const CommandArgs& a) { return set_voice(a.flag("on")); },
       .answer = "boolean"},
      {.name = "voice_name", .body = [](const CommandArgs&) { return answer(Json(voice_name())); }, .answer = "text"},
      {.name = "set_voice_name",
       .args = {{"name", ArgType::kText, {}}},
       .body = [](const CommandArgs& a) { return set_voice_name(a.text("name")); },
       .answer = "text"},
      // Waits up to 3 s for the microphone: on the blocking pool.
      {.name = "voice_start", .runs = Runs::kTask, .body = [](const CommandArgs&) { return voice_start(&emit_event); }},
      {.name = "voice_stop", .body = [](const CommandArgs&) { return answer(voice_stop()); }},
  };
  // The table's status is passed on unchanged, so a refused name reaches the caller.
  return table.add_all(std::move(commands));
}

}  // namespace korvel
