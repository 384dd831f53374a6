// The source picker window (see source_picker_window.h). GTK runs on a
// thread of its own, started on the first request and kept for the process,
// unless the application's main loop runs GTK already: GTK must be used from
// one thread.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop_part/source_picker_window.h"
#include "platform/desktop_part/x11_setup.h"

namespace korvel {
namespace {

constexpr const char* kPickerFailed = "Picker failed";

// One open picker: its rows and the callback that has not answered yet.
struct Request {
  std::vector<PickerChoice> choices;  // one per row, in row order
  PickerWindowDone done;
  GtkWidget* window = nullptr;
  GtkWidget* list = nullptr;

  void answer(Result<std::optional<PickerChoice>> result) {
    if (!done) return;  // answered already
    auto callback = std::move(done);
    done = nullptr;
    callback(std::move(result));
  }
};

// How long a request waits for GTK to start on its thread.
constexpr auto kGtkStartLimit = std::chrono::seconds(30);

// The GTK thread's start, shared with that thread (which outlives a request
// that stopped waiting).
struct GtkStart {
  enum class State { kStarting, kRunning, kFailed };
  std::mutex mu;
  std::condition_variable changed;
  State state = State::kStarting;  // guarded by mu

  void set(State s) {
    {
      std::lock_guard<std::mutex> l(mu);
      state = s;
    }
    changed.notify_all();
  }
};

// Set when the application's own main loop runs GTK.
std::atomic<bool> application_loop{false};

// Starts the GTK thread once; false when GTK cannot open the display or has
// not started within kGtkStartLimit (a later request asks again). True at
// once when the application's loop runs GTK: it serves g_idle_add.
bool gtk_thread_running() {
  if (application_loop) return true;
  static const auto start = [] {
    auto shared = std::make_shared<GtkStart>();
    std::thread([shared] {
      bool ok = false;
      {
        // No other thread of ours may be opening an X connection meanwhile
        // (see x11_setup.h).
        std::lock_guard<std::mutex> l(x_connection_setup_mutex());
        ok = gtk_init_check(nullptr, nullptr);
      }
      shared->set(ok ? GtkStart::State::kRunning : GtkStart::State::kFailed);
      if (ok) gtk_main();
    }).detach();
    return shared;
  }();
  std::unique_lock<std::mutex> l(start->mu);
  start->changed.wait_for(l, kGtkStartLimit, [&] { return start->state != GtkStart::State::kStarting; });
  return start->state == GtkStart::State::kRunning;
}

std::string window_label(const WindowInfo& w) {
  std::string label = w.title && !w.title->empty() ? *w.title : "Untitled";
  if (!w.wm_class.empty()) label += "  (" + w.wm_class + ")";
  return label;
}

// The rows: every display, every titled window, every application.
std::vector<std::pair<std::string, PickerChoice>> rows_of(const ScreenContent& content) {
  std::vector<std::pair<std::string, PickerChoice>> rows;
  for (const auto& d : content.displays) {
    PickerChoice c{PickerChoice::Kind::kDisplay, d.screen, {}, {}, {}, d.width, d.height};
    rows.emplace_back("Entire screen " + std::to_string(d.screen + 1) + "  (" + std::to_string(d.width) + " × " +
                          std::to_string(d.height) + ")",
                      c);
  }
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> apps;
  for (auto it = content.windows.rbegin(); it != content.windows.rend(); ++it) {  // topmost first
    PickerChoice c{PickerChoice::Kind::kWindow, 0, *it, {}, {}, it->width, it->height};
    rows.emplace_back("Window: " + window_label(*it), c);
    if (!it->wm_class.empty()) apps.try_emplace(it->wm_class, it->width, it->height);
  }
  for (const auto& [wm_class, size] : apps) {
    PickerChoice c{PickerChoice::Kind::kApplication, 0, {}, wm_class, wm_class, size.first, size.second};
    rows.emplace_back("Application: " + wm_class, c);
  }
  return rows;
}

void share_selected(Request* request) {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(request->list));
  if (row == nullptr) return;  // nothing selected: the window stays open
  const int index = gtk_list_box_row_get_index(row);
  PickerChoice choice = request->choices.at(static_cast<std::size_t>(index));
  // The size at the moment of the pick, not of the listing.
  ScreenTarget target;
  switch (choice.kind) {
    case PickerChoice::Kind::kDisplay:
      target = {ScreenTarget::Kind::kDisplay, choice.screen, 0, {}};
      break;
    case PickerChoice::Kind::kWindow:
      target = {ScreenTarget::Kind::kWindow, 0, choice.window.id, {}};
      break;
    case PickerChoice::Kind::kApplication:
      target = {ScreenTarget::Kind::kApplication, 0, 0, choice.wm_class};
      break;
  }
  if (auto grabber = open_screen_grabber(target); grabber) {
    std::tie(choice.width, choice.height) = (*grabber)->size();
  } else {
    choice.width = choice.height = 0;  // gone: refused as having no visible area
  }
  request->answer(std::optional<PickerChoice>(std::move(choice)));
  gtk_widget_destroy(request->window);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* request = static_cast<Request*>(data);
  if (event->keyval == GDK_KEY_Escape) {
    gtk_widget_destroy(request->window);  // answers cancelled
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    share_selected(request);
    return TRUE;
  }
  return FALSE;
}

void build_window(std::unique_ptr<Request> owned, std::vector<std::string> labels) {
  Request* request = owned.release();  // freed when the window is destroyed
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  request->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Choose what to share");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 420);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_vexpand(scroll, TRUE);
  request->list = gtk_list_box_new();
  for (const auto& label : labels) {
    GtkWidget* text = gtk_label_new(label.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
    gtk_list_box_insert(GTK_LIST_BOX(request->list), text, -1);
  }
  gtk_list_box_select_row(GTK_LIST_BOX(request->list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(request->list), 0));
  gtk_container_add(GTK_CONTAINER(scroll), request->list);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  GtkWidget* share = gtk_button_new_with_label("Share");
  gtk_container_add(GTK_CONTAINER(buttons), cancel);
  gtk_container_add(GTK_CONTAINER(buttons), share);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect_swapped(share, "clicked", G_CALLBACK(+[](Request* r) { share_selected(r); }), request);
  g_signal_connect(
      request->list, "row-activated",
      G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer r) { share_selected(static_cast<Request*>(r)); }), request);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), request);
  // Closing the window any way but Share answers cancelled.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer r) {
                     auto* req = static_cast<Request*>(r);
                     req->answer(std::optional<PickerChoice>());
                     delete req;
                   }),
                   request);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

void use_application_gtk_loop_for_picker() { application_loop = true; }

Status show_source_picker_window(PickerWindowDone done) {
  auto content = list_screen_content();
  if (!content) return fail(kPickerFailed);
  if (!gtk_thread_running()) return fail(kPickerFailed);
  auto request = std::make_unique<Request>();
  request->done = std::move(done);
  std::vector<std::string> labels;
  for (auto& [label, choice] : rows_of(*content)) {
    labels.push_back(std::move(label));
    request->choices.push_back(std::move(choice));
  }
  struct Job {
    std::unique_ptr<Request> request;
    std::vector<std::string> labels;
  };
  auto* job = new Job{std::move(request), std::move(labels)};
  // Queued, never run here: the GTK thread owns every widget.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        build_window(std::move(j->request), std::move(j->labels));
        return G_SOURCE_REMOVE;
      },
      job);
  return {};
}

}  // namespace korvel
