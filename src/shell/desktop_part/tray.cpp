#include "shell/desktop_part/tray.h"

#include <gtk/gtk.h>

#include "base/page_events.h"
#include "platform/desktop_part/accelerator.h"
#include "shell/tray_icon.h"

namespace korvel {
namespace {

// Lives until the process ends: the icon's and the menu's signals point at it.
struct Tray {
  TrayHost host;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* field_item = nullptr;  // "Ask Korvel": its label shows the shortcut
};

GdkModifierType gdk_modifiers(unsigned modifiers) {
  unsigned out = 0;
  if (modifiers & kModControl) out |= GDK_CONTROL_MASK;
  if (modifiers & kModAlt) out |= GDK_MOD1_MASK;
  if (modifiers & kModShift) out |= GDK_SHIFT_MASK;
  if (modifiers & kModSuper) out |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(out);
}

void chosen(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvel-id"));
  on_tray_menu(static_cast<Tray*>(data)->host, id != nullptr ? id : "");
}

void quit_chosen(GtkMenuItem*, gpointer data) { static_cast<Tray*>(data)->host.app.quit(); }

GtkWidget* menu_item(Tray* tray, const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data(G_OBJECT(item), "korvel-id", const_cast<char*>(id));
  g_signal_connect(item, "activate", G_CALLBACK(chosen), tray);
  return item;
}

// Only a label: the shortcut itself is registered by the quick-ask panel.
// One that does not parse (or none) leaves the item without a shortcut.
void label_field_item(const Tray& tray) {
  if (tray.field_item == nullptr) return;
  const std::string shown = tray.host.field_shortcut ? tray_field_accelerator(tray.host.field_shortcut()) : "";
  GtkAccelLabel* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(tray.field_item)));
  if (auto parsed = parse_accelerator(shown); !shown.empty() && parsed) {
    gtk_accel_label_set_accel(label, parsed->keysym, gdk_modifiers(parsed->modifiers));
  } else {
    gtk_accel_label_set_accel(label, 0, static_cast<GdkModifierType>(0));
  }
}

TrayButton button_of(guint button) {
  if (button == 1) return TrayButton::kLeft;
  if (button == 3) return TrayButton::kRight;
  return TrayButton::kMiddle;
}

gboolean button_event(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  TrayEvent e;
  e.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS ? TrayEvent::kDoubleClick
                                                                                : TrayEvent::kClick;
  e.button = button_of(event->button);
  e.released = event->type == GDK_BUTTON_RELEASE;
  on_tray_click(static_cast<Tray*>(data)->host, e);
  return FALSE;
}

void popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  // the shortcut may have changed or stopped working since the menu was last shown
  label_field_item(*static_cast<Tray*>(data));
  GdkEvent* current = gtk_get_current_event();
  gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(data)->menu), current);
  if (current != nullptr) gdk_event_free(current);
}

}  // namespace

std::string tray_field_accelerator(const Json& state) {
  if (!state.is_object() || state.value("working", false) != true) return {};
  const auto accelerator = state.find("accelerator");
  return accelerator != state.end() && accelerator->is_string() ? accelerator->get<std::string>() : std::string();
}

void on_tray_menu(const TrayHost& host, std::string_view id) {
  if (id == "open") {
    reopen_panel(host.app);
  } else if (id == "field") {
    host.toggle_field();
  } else if (id == "today") {
    host.app.show_and_focus("today");
    // The page is loaded once and kept while hidden: told it shows, it reads its day anew.
    host.app.emit_to("today", kTodayShownEvent, Json(true));
  }
  // any other id: nothing
}

void on_tray_click(const TrayHost& host, const TrayEvent& event) {
  if (event.kind != TrayEvent::kClick || event.button != TrayButton::kLeft || !event.released) return;
  GtkWindow* panel = host.app.window("panel");
  if (panel == nullptr) return;
  if (gtk_widget_get_visible(GTK_WIDGET(panel))) {
    host.app.hide("panel");
  } else {
    reopen_panel(host.app);
  }
}

Status build_tray(TrayHost host) {
  auto* tray = new Tray{std::move(host), nullptr, nullptr};  // never freed: see Tray
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  struct Item {
    const char* id;
    const char* text;
  };
  for (const Item& i : {Item{"open", "Show Korvel"}, Item{"field", "Ask Korvel"}, Item{"today", "Today"}}) {
    GtkWidget* item = menu_item(tray, i.id, i.text);
    if (std::string_view(i.id) == "field") tray->field_item = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
  }
  label_field_item(*tray);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), gtk_separator_menu_item_new());
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Korvel");
  g_signal_connect(quit, "activate", G_CALLBACK(quit_chosen), tray);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), quit);
  gtk_widget_show_all(tray->menu);

  GError* error = nullptr;
  GInputStream* png = g_memory_input_stream_new_from_data(kTrayIconPng, kTrayIconPngSize, nullptr);
  GdkPixbuf* image = gdk_pixbuf_new_from_stream(png, nullptr, &error);
  g_object_unref(png);
  if (image == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("status bar: the icon does not decode: " + why);
  }
  // GtkStatusIcon is deprecated in GTK 3, yet it is what the X11 trays
  // speak and the only one that reports which button was clicked.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray->icon = gtk_status_icon_new_from_pixbuf(image);
  gtk_status_icon_set_name(tray->icon, "korvel");
  gtk_status_icon_set_title(tray->icon, "Korvel");
  gtk_status_icon_set_tooltip_text(tray->icon, "Korvel");
  g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(button_event), tray);
  g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(button_event), tray);
  g_signal_connect(tray->icon, "popup-menu", G_CALLBACK(popup_menu), tray);
  gtk_status_icon_set_visible(tray->icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(image);
  return {};
}

}  // namespace korvel
