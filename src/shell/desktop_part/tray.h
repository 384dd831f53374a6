// The status-bar icon and its menu: the application's permanent handle.
//
// A left click (on release) shows or hides the main window "panel"; a right
// click opens the menu: "Show Korvel", "Ask Korvel" (labelled with the
// quick-ask shortcut in use, read each time the menu opens), "Today", a
// separator and "Quit Korvel", the only way to end the application.
//
// Linux: a GtkStatusIcon in the desktop's system tray (it tells the left and
// right clicks apart, which an indicator cannot). Without a tray host the
// icon exists but shows nowhere. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/desktop_part/app.h"

namespace korvel {

// What the icon and the menu act on: the application's windows, and the
// opening and closing of the quick-ask panel.
struct TrayHost {
  App& app;  // outlives the icon
  std::function<void()> toggle_field;
  // The quick-ask shortcut as the pages learn it ({accelerator, working,
  // why}, QuickAsk::shortcut_state); null: the menu names no shortcut.
  std::function<Json()> field_shortcut;
};

// The shortcut the "Ask Korvel" item shows for `state` ({accelerator,
// working, why}): the accelerator while it works, else "" (none shown: a
// shortcut that does nothing must not be offered).
std::string tray_field_accelerator(const Json& state);

enum class TrayButton { kLeft, kMiddle, kRight };

// One event of the icon as the desktop reports it.
struct TrayEvent {
  enum Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = kClick;
  TrayButton button = TrayButton::kLeft;
  bool released = false;  // for clicks: the button came up
};

// A chosen menu item: "open" shows and focuses "panel", "field" toggles the
// quick-ask panel, "today" shows and focuses "today" and sends its page
// "today-shown" (true); any other id nothing.
void on_tray_menu(const TrayHost& host, std::string_view id);

// Acts on the release of a single left click only: hides "panel" when it is
// visible, else shows and focuses it. Every other event is ignored.
void on_tray_click(const TrayHost& host, const TrayEvent& event);

// Builds the menu and the icon (id "korvel", tooltip "Korvel") and shows
// the icon; both live until the process ends. "Quit Korvel" ends the
// application (App::quit). Fails when the built-in image does not decode.
[[nodiscard]] Status build_tray(TrayHost host);

}  // namespace korvel
