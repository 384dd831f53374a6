#include "app/desktop_part/commands.h"

#include <functional>
#include <vector>

#include "app/delete_everything.h"
#include "app/panel_snapshot.h"
#include "app/text_commands.h"
#include "base/launch_log.h"
#include "local/embedding.h"
#include "calls/call_end.h"
#include "calls/call_keeping.h"
#include "calls/call_list.h"
#include "calls/desktop_part/call_start.h"
#include "calls/recorded_call_commands.h"
#include "capture/desktop_part/capture_commands.h"
#include "history/session_search.h"
#include "search/search_commands.h"
#include "search/tasks.h"
#include "service/commands.h"
#include "service/recording_upload.h"
#include "shell/desktop_part/quick_ask_commands.h"
#include "shell/shell_commands.h"
#include "sources/connectors.h"
#include "sources/identity.h"
#include "sources/import_queue.h"
#include "sources/source_commands.h"
#include "sources/source_list.h"

namespace korvel {

const ImportQueue& desktop_imports() {
  // Never destroyed: import, pool and watch threads may still use it while the process exits.
  static const ImportQueue* imports = new ImportQueue(StoreAccess(StoreMode::kReadWrite, model_slot()));
  return *imports;
}

CommandTable& command_table() {
  // Never destroyed: pool threads may still answer while the process exits.
  static CommandTable* table = [] {
    auto* t = new CommandTable();
    // a clash means two subsystems claim one name: logged, the first one stays
    if (auto st = register_all_commands(*t, desktop_imports()); !st) launch_log("commands: " + st.error().message);
    return t;
  }();
  return *table;
}

Status register_all_commands(CommandTable& table, const ImportQueue& imports) {
  const StoreAccess& store = imports.store_access();
  // Every subsystem's registration, each exactly once, with the parts it
  // works on; tests/app holds the names they add against the pages'
  // generated contract, so one that goes missing shows.
  const std::vector<std::function<Status()>> registrations = {
      [&] { return register_panel_snapshot(table, store); },
      [&] { return register_import_queue_commands(table, imports); },
      [&] { return register_source_commands(table, imports); },
      [&] { return register_delete_everything(table, imports); },
      [&] { return register_identity_commands(table); },
      [&] { return register_text_commands(table, store); },
      [&] { return register_session_search_commands(table); },
      [&] { return register_search_commands(table, store); },
      [&] { return register_connector_commands(table); },
      [&] { return register_task_commands(table, store); },
      [&] { return register_source_list_commands(table, imports); },
      [&] { return register_service_commands(table); },
      [&] { return register_capture_commands(table); },
      [&] { return register_call_list_commands(table, store); },
      [&] { return register_recorded_call_commands(table, store); },
      [&] { return register_call_keeping_commands(table, store); },
      [&] { return register_recording_upload_commands(table); },
      [&] { return register_call_language_commands(table); },
      [&] { return register_call_commands(table, store); },
      [&] { return register_shell_commands(table); },
      [&] { return register_quick_ask_commands(table); },
  };
  Status outcome;
  for (const auto& add : registrations) {
    if (auto st = add(); !st && outcome) outcome = st;
  }
  return outcome;
}

}  // namespace korvel
