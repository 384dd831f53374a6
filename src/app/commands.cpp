#include "app/commands.h"

#include "app/delete_everything.h"
#include "app/panel_snapshot.h"
#include "app/text_commands.h"
#include "base/launch_log.h"
#include "calls/call_end.h"
#include "calls/call_keeping.h"
#include "calls/call_list.h"
#include "calls/call_start.h"
#include "calls/recorded_call_commands.h"
#include "capture/capture_commands.h"
#include "history/session_search.h"
#include "search/search_commands.h"
#include "search/tasks.h"
#include "service/commands.h"
#include "service/recording_upload.h"
#include "shell/quick_ask_commands.h"
#include "shell/shell_commands.h"
#include "sources/connectors.h"
#include "sources/identity.h"
#include "sources/import_queue.h"
#include "sources/source_commands.h"
#include "sources/source_list.h"

namespace korvel {

CommandTable& command_table() {
  // Never destroyed: pool threads may still answer while the process exits.
  static CommandTable* table = [] {
    auto* t = new CommandTable();
    // a clash means two subsystems claim one name: logged, the first one stays
    if (auto st = register_all_commands(*t); !st) launch_log("commands: " + st.error().message);
    return t;
  }();
  return *table;
}

Status register_all_commands(CommandTable& table) {
  Status outcome;
  // Every subsystem's registration, each exactly once; tests/app holds the
  // names they add against the pages' generated contract, so one that goes
  // missing shows.
  for (auto* add : {&register_panel_snapshot,
                    &register_import_queue_commands,
                    &register_source_commands,
                    &register_delete_everything,
                    &register_identity_commands,
                    &register_text_commands,
                    &register_session_search_commands,
                    &register_search_commands,
                    &register_connector_commands,
                    &register_task_commands,
                    &register_source_list_commands,
                    &register_service_commands,
                    &register_capture_commands,
                    &register_call_list_commands,
                    &register_recorded_call_commands,
                    &register_call_keeping_commands,
                    &register_recording_upload_commands,
                    &register_call_language_commands,
                    &register_call_commands,
                    &register_shell_commands,
                    &register_quick_ask_commands}) {
    if (auto st = add(table); !st && outcome) outcome = st;
  }
  return outcome;
}

}  // namespace korvel
