/*
 * Assembles the desktop side of the application around one shared QuickAsk object, which the
 * window's hide handler, the page commands and the tray all reach. Slow start-up work goes to
 * detached threads, while the window work stays on the calling thread. A missing shortcut service
 * does not stop the set-up: its reason travels inside QuickAsk and comes back out of set_shortcut
 * as the printed error.
 */
#include "shell/desktop_part/setup.h"

#include <cstdio>

#include "base/data_dir.h"
#include "base/threads.h"
#include "capture/desktop_part/permissions.h"
#include "config/app_config.h"
#include "shell/desktop_part/field_panel.h"
#include "shell/desktop_part/tray.h"
#include "sources/source_commands.h"
#include "sources/startup.h"
#include "sources/waiting_folders.h"

// Last: Xlib defines Status as a macro.
#include <gdk/gdkx.h>
#undef Status

namespace korvel {
namespace {

WindowSpec field_spec() {
  WindowSpec spec;
  spec.label = kFieldLabel;
  spec.page = "field.html";
  spec.title = "Ask Korvel";  // the windows lists name it apart from the panel
  spec.width = static_cast<int>(kFieldWidth);
  spec.height = 96;
  // create_window would otherwise show the window at once, before make_field_panel has applied the
  // panel settings.
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  return spec;
}

// The shortcuts listen on the display the windows are on.
Result<std::shared_ptr<GlobalShortcuts>> open_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return fail("global shortcuts: the desktop is not an X11 session (Wayland is not supported)");
  }
  auto opened = GlobalShortcuts::open(gdk_display_get_name(display));
  if (!opened) return std::unexpected(opened.error());
  return std::shared_ptr<GlobalShortcuts>(std::move(*opened));
}

}  // namespace

std::string shortcut_line(const std::string& accelerator, const Status& registered) {
  if (registered) return "field: " + accelerator + " opens it\n";
  return "field: " + accelerator + " did not register, so there is no way in until one is set (" +
         registered.error().message + ")\n";
}

Result<std::shared_ptr<QuickAsk>> make_quick_ask(App& app) {
  auto window = app.create_window(field_spec());
  if (!window) return std::unexpected(window.error());
  make_field_panel(*window);
  auto shortcuts = open_shortcuts();
  // Must be owned by a shared_ptr, since toggling calls shared_from_this. With null shortcuts the
  // error text goes along, and later shortcut changes fail with it.
  auto quick_ask = std::make_shared<QuickAsk>(app, shortcuts ? *shortcuts : nullptr,
                                              shortcuts ? std::string() : shortcuts.error().message);
  quick_ask->place();
  // The handler stays with the window, so it holds the panel weakly and does nothing once the
  // object is gone.
  std::weak_ptr<QuickAsk> weak = quick_ask;
  when_field_panel_hidden(*window, [weak] {
    if (auto q = weak.lock()) q->on_hidden();
  });
  // Installed after the placing and the hide handler, so a command that finds the panel finds it
  // fully wired.
  set_running_quick_ask(quick_ask);
  return quick_ask;
}

Status setup_app(App& app, const ImportQueue& imports) {
  spawn_detached("permission line", [] { log_permissions_at_start(); });
  // The threads can outlive this call, so they capture `imports` by value.
  spawn_detached("store start-up", [imports] { start_sources(imports); });
  spawn_detached("waiting folders", [imports] {
    read_waiting_folders(imports, data_dir(), [imports](const std::string& path) {
      (void)import_folder_now(imports, path, imports.emitter());
    });
  });
  auto quick_ask = make_quick_ask(app);
  if (!quick_ask) return std::unexpected(quick_ask.error());
  const std::string shortcut(kDefaultFieldShortcut);
  const Status registered = (*quick_ask)->set_shortcut(shortcut);
  std::FILE* out = registered ? stdout : stderr;
  std::fputs(shortcut_line(shortcut, registered).c_str(), out);
  std::fflush(out);  // a pipe or file holds it back otherwise until the process ends
  return build_tray(TrayHost{app, [q = *quick_ask] { q->toggle(); }, [q = *quick_ask] { return q->shortcut_state(); }});
}

}  // namespace korvel
