// The quick-ask panel's window: the shell's window "field" made into a small
// floating panel, and the window operations the quick-ask code uses on it.
//
// Linux: an undecorated GTK window kept above the others, on every workspace,
// left out of the taskbar and pager, with a transparent background that the
// page paints itself. Shown, it takes the keyboard focus; the application's
// other windows are not raised with it. Main thread only.
#pragma once

#include <functional>
#include <optional>

#include "shell/field_geometry.h"

typedef struct _GtkWindow GtkWindow;  // the toolkit's headers stay in the shell's sources

namespace korvel {

// Applies the panel settings to the (still hidden) window, made by the shell
// undecorated and transparent, and sizes it 420 x 96 points. Call before the
// window is first shown.
void make_field_panel(GtkWindow* window);

// Calls `hidden` on the main thread whenever the window is hidden, whoever
// hides it (a toggle, the window manager's close request); for as long as
// the window lives.
void when_field_panel_hidden(GtkWindow* window, std::function<void()> hidden);

bool field_panel_visible(GtkWindow* window);
void hide_field_panel(GtkWindow* window);

// Maps the panel, brings it (alone) to the front and gives it the keyboard
// focus, its page first in line for keys.
void show_field_panel(GtkWindow* window);

// The monitor the window is on, in physical pixels; none when the desktop
// cannot say.
std::optional<FieldMonitor> field_panel_monitor(GtkWindow* window);

// Moves the panel to the top right of its monitor (field_position); does
// nothing without a monitor.
void place_field_panel(GtkWindow* window);

// Sizes the panel for a wanted height (field_fit) and answers the fit.
FieldFit fit_field_panel(GtkWindow* window, double wanted);

}  // namespace korvel
