// The status-bar icon and its menu: the application's permanent handle.
//
// A left click (on release) shows or hides the main window "panel"; a right
// click opens the menu: "Show Korvel", "Ask Korvel" (Alt+Space), "Today", a
// separator and "Quit Korvel", the only way to end the application.
//
// Linux: a GtkStatusIcon in the desktop's system tray (it tells the left and
// right clicks apart, which an indicator cannot). Without a tray host the
// icon exists but shows nowhere. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "base/result.h"

namespace korvel {

// What the icon and the menu act on.
struct TrayHost {
  // The window with this label, or null when there is none.
  std::function<GtkWindow*(std::string_view label)> window;
  std::function<void()> toggle_field;  // opens or closes the quick-ask panel
  std::function<void()> quit;          // ends the application
};

enum class TrayButton { kLeft, kMiddle, kRight };

// One event of the icon as the desktop reports it.
struct TrayEvent {
  enum Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = kClick;
  TrayButton button = TrayButton::kLeft;
  bool released = false;  // for clicks: the button came up
};

// Shows the window, then gives it the keyboard focus. Null: nothing.
void reopen_window(GtkWindow* window);

// A chosen menu item: "open" shows and focuses "panel", "field" toggles the
// quick-ask panel, "today" shows and focuses "today"; any other id nothing.
void on_tray_menu(const TrayHost& host, std::string_view id);

// Acts on the release of a single left click only: hides "panel" when it is
// visible, else shows and focuses it. Every other event is ignored.
void on_tray_click(const TrayHost& host, const TrayEvent& event);

// Builds the menu and the icon (id "korvel", tooltip "Korvel") and shows
// the icon; both live until the process ends. Fails when the built-in image
// does not decode or the "Ask Korvel" label's accelerator does not parse.
[[nodiscard]] Status build_tray(TrayHost host);

}  // namespace korvel
