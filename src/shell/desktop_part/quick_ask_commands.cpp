/*
 * Turns page commands into calls on the running quick-ask panel, which is looked up afresh on each
 * call, so the table can be filled before the panel exists. The table's lambdas only unpack
 * arguments.
 */
#include "shell/desktop_part/quick_ask_commands.h"

#include <cstdio>

#include "base/launch_log.h"
#include "shell/desktop_part/quick_ask.h"

namespace korvel {
namespace {

constexpr const char* kNoDesktop = "the desktop application is not running";

// Answers null before the panel has changed: the outcome reaches the pages later as `field-shown`.
Result<Json> toggle() {
  if (auto quick_ask = running_quick_ask()) {
    quick_ask->toggle();
  } else {
    launch_log("field: asked to toggle");
    std::fprintf(stderr, "field: could not reach the main thread (%s)\n", kNoDesktop);
  }
  return Json(nullptr);
}

Result<Json> height(double wanted) {
  auto quick_ask = running_quick_ask();
  return Json(quick_ask ? quick_ask->fit_height(wanted) : wanted);
}

// A refused text such as "Shift+K" comes back as the command's error, and the pages still get
// `field-shortcut`, because set_shortcut announces the state either way.
Result<Json> hotkey(const std::string& accelerator) {
  auto quick_ask = running_quick_ask();
  if (!quick_ask) return fail(std::string("global shortcuts: ") + kNoDesktop);
  if (auto st = quick_ask->set_shortcut(accelerator); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

}  // namespace

Status register_quick_ask_commands(CommandTable& table) {
  std::vector<Command> commands = {
      {.name = "field_toggle", .body = [](const CommandArgs&) { return toggle(); }},
      {.name = "field_height",
       .args = {{"height", ArgType::kNumber, {}}},
       .body = [](const CommandArgs& a) { return height(a.number("height")); },
       .answer = "number"},
      {.name = "field_hotkey",
       .args = {{"accelerator", ArgType::kText, {}}},
       .body = [](const CommandArgs& a) { return hotkey(a.text("accelerator")); }},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
