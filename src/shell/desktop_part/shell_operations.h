// The shell's own operations that pages call (app.version, window.hide,
// window.startDragging, dialog.openFolder, opener.openUrl, opener.reveal,
// updater.check, updater.install, process.relaunch, and the quick-ask
// panel's field.shortcut, answering {accelerator, working, why} for the
// shortcut in use, and field.speaking {speaking}, which the page sends while
// an answer is spoken so that Escape hushes it first) and the link opener.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/bridge.h"

namespace korvel {

class App;

// Hands a link to the desktop's default handler (`xdg-open <url>`, no shell)
// and returns without waiting. Only http, https, mailto and tel links (the
// scheme in any case); anything else fails with "Korvel opens only web,
// e-mail and phone links." and starts nothing.
[[nodiscard]] Status open_link(std::string_view url);

// The operations, each answering on the main thread or (updater.check) from
// the blocking pool. updater.check answers null (nothing newer), the update
// found ({version, notes, date}), or, in a build without an update key,
// {checks: false, reason: kNoUpdateChecks} at once and without asking.
// updater.install always fails: "On Linux, Korvel is updated by your package
// manager." Called on the main thread; `app` outlives them.
std::map<std::string, ShellOperation, std::less<>> shell_operations(App& app);

}  // namespace korvel
