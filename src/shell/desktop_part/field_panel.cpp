#include "shell/desktop_part/field_panel.h"

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

// The first web view at or below `widget`: the page that paints the panel.
GtkWidget* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// A server time stamp for the focus request: window managers that guard
// against focus stealing refuse a request without one.
guint32 focus_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

// Without a window manager the focus can only be set once the window is
// viewable, which is after its map: the request is repeated then.
gboolean focus_when_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  gdk_window_focus(gtk_widget_get_window(widget), focus_time(GTK_WINDOW(widget)));
  return FALSE;
}

void run_hidden(GtkWidget*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void free_hidden(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void when_field_panel_hidden(GtkWindow* window, std::function<void()> hidden) {
  g_signal_connect_data(window, "hide", G_CALLBACK(run_hidden), new std::function<void()>(std::move(hidden)),
                        free_hidden, GConnectFlags(0));
}

void make_field_panel(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_default_size(window, static_cast<int>(kFieldWidth), 96);
  gtk_window_resize(window, static_cast<int>(kFieldWidth), 96);
  g_signal_connect(widget, "map-event", G_CALLBACK(focus_when_mapped), nullptr);
}

bool field_panel_visible(GtkWindow* window) { return gtk_widget_get_visible(GTK_WIDGET(window)); }

void hide_field_panel(GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); }

void show_field_panel(GtkWindow* window) {
  if (GtkWidget* view = find_web_view(GTK_WIDGET(window))) gtk_widget_grab_focus(view);
  gtk_widget_realize(GTK_WIDGET(window));
  gtk_window_present_with_time(window, focus_time(window));
}

std::optional<FieldMonitor> field_panel_monitor(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_realize(widget);  // a hidden window has a place too
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk);
  if (monitor == nullptr) return std::nullopt;
  // GDK speaks in points; the arithmetic takes pixels, as the display has them.
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return FieldMonitor{double(geometry.x) * s,
                      double(geometry.y) * s,
                      double(geometry.width) * s,
                      double(geometry.height) * s,
                      double(work.y) * s,
                      double(work.height) * s,
                      double(s)};
}

void place_field_panel(GtkWindow* window) {
  auto monitor = field_panel_monitor(window);
  if (!monitor) return;
  if (auto p = field_position(*monitor)) gtk_window_move(window, int(std::lround(p->x)), int(std::lround(p->y)));
}

FieldFit fit_field_panel(GtkWindow* window, double wanted) {
  auto monitor = field_panel_monitor(window);
  std::optional<double> top;
  if (monitor) {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    top = double(y) * monitor->scale;
  }
  const FieldFit fit = field_fit(wanted, monitor, top);
  gtk_window_resize(window, static_cast<int>(kFieldWidth), std::max(1, int(std::lround(fit.applied))));
  return fit;
}

}  // namespace korvel
