#include "capture/desktop_part/capture_commands.h"

#include "capture/capture_state.h"
#include "capture/desktop_part/permissions.h"
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/voice.h"
#include "base/command_table.h"
#include "base/events.h"

namespace korvel {
namespace {

Result<Json> answer(Json value) { return value; }

}  // namespace

Status register_capture_commands(CommandTable& table) {
  std::vector<Command> commands = {
      {"capture_counts",
       Runs::kOnCall,
       {},
       [](const CommandArgs&) { return answer(capture_counts()); },
       Thread::kMain,
       "CaptureCounts"},
      // Both probe the sound server and the display, and may wait on them.
      {"capture_permissions",
       Runs::kTask,
       {},
       [](const CommandArgs&) { return answer(permission_json(permission_snapshot())); },
       Thread::kMain,
       "PermissionSnapshot"},
      {"capture_ask",
       Runs::kTask,
       {{"which", ArgType::kText, {}}},
       [](const CommandArgs& a) { return answer(permission_json(capture_ask(a.text("which")))); },
       Thread::kMain,
       "PermissionSnapshot"},
      // Waits up to 120 s for the user's pick: on the blocking pool.
      {"capture_choose",
       Runs::kTask,
       {},
       [](const CommandArgs&) { return capture_choose(); },
       Thread::kMain,
       "CaptureSource"},
      {"capture_source",
       Runs::kOnCall,
       {},
       [](const CommandArgs&) { return answer(capture_source()); },
       Thread::kMain,
       "CaptureSource"},
      {"voice_setting",
       Runs::kOnCall,
       {},
       [](const CommandArgs&) { return answer(Json(voice_enabled())); },
       Thread::kMain,
       "boolean"},
      {"set_voice",
       Runs::kOnCall,
       {{"on", ArgType::kFlag, {}}},
       [](const CommandArgs& a) { return set_voice(a.flag("on")); },
       Thread::kMain,
       "boolean"},
      {"voice_name",
       Runs::kOnCall,
       {},
       [](const CommandArgs&) { return answer(Json(voice_name())); },
       Thread::kMain,
       "text"},
      {"set_voice_name",
       Runs::kOnCall,
       {{"name", ArgType::kText, {}}},
       [](const CommandArgs& a) { return set_voice_name(a.text("name")); },
       Thread::kMain,
       "text"},
      // Waits up to 3 s for the microphone: on the blocking pool.
      {"voice_start", Runs::kTask, {}, [](const CommandArgs&) { return voice_start(&emit_event); }},
      {"voice_stop", Runs::kOnCall, {}, [](const CommandArgs&) { return answer(voice_stop()); }},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
