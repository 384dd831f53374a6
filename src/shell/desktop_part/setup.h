// The desktop application's set-up hook: what runs once on the main thread
// after the configured windows exist.
#pragma once

#include <memory>

#include "base/result.h"
#include "shell/desktop_part/app.h"
#include "shell/desktop_part/quick_ask.h"
#include "sources/import_queue.h"

namespace korvel {

// In order: starts the permission line thread and the store start-up thread
// over `imports` and its store (both detached), makes the quick-ask panel (make_quick_ask), registers its
// shortcut kDefaultFieldShortcut of config/app_config.h ("field: Alt+Space opens it" on standard output, or
// the reason it did not on standard error; the set-up goes on either way),
// and builds the status-bar icon. Fails with the first error of the panel or
// the icon, which ends the application.
[[nodiscard]] Status setup_app(App& app, const ImportQueue& imports);

// Creates the hidden window "field" (field.html, 420 x 96, undecorated,
// transparent), makes it the floating panel, places it at the top right of
// its monitor, opens the global shortcuts on the application's X display and
// installs the result as running_quick_ask(). Main thread.
[[nodiscard]] Result<std::shared_ptr<QuickAsk>> make_quick_ask(App& app);

// What the set-up writes about the quick-ask shortcut, line break included.
std::string shortcut_line(const std::string& accelerator, const Status& registered);

}  // namespace korvel
