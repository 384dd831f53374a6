// The GTK side of the desktop application: the windows and their web views,
// the built-in page scheme, the page bridge's script-message handler and the
// event queue. Internal to the shell; the rest of the program sees App.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/desktop_part/app.h"
#include "shell/bridge.h"

namespace korvel {

// The scheme the built-in pages are served from, and their origin.
inline constexpr const char* kPageScheme = "korvel";
inline constexpr const char* kPageOrigin = "korvel://app";

class ShellApp : public App, public std::enable_shared_from_this<ShellApp> {
 public:
  // Main thread. `commands` outlives the application.
  ShellApp(GtkApplication* gtk, AppConfig config, CommandTable& commands);

  const AppConfig& config() const override { return config_; }
  GtkWindow* window(std::string_view label) const override;
  WebKitWebView* web_view(std::string_view label) const override;
  Result<GtkWindow*> create_window(const WindowSpec& spec) override;
  void show_and_focus(std::string_view label) override;
  void hide(std::string_view label) override;
  void emit(std::string_view name, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view name, const Json& payload) override;
  void quit() override;

  // The label of the window whose web view this is, or "".
  std::string label_of(WebKitWebView* view) const;
  const PageBridge& bridge() const { return *bridge_; }

 private:
  struct Page {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  struct Pending {
    std::string label;  // empty: every page
    std::string call;   // the arguments of window.__korvelEvent: "name",payload
  };

  void make_context();
  void deliver_events();  // main thread: hands every queued event to the pages, one script per page

  GtkApplication* gtk_;
  AppConfig config_;
  std::unique_ptr<PageBridge> bridge_;
  WebKitWebContext* context_ = nullptr;             // one for every page: shared page storage
  std::string probe_script_;                        // test hook, empty unless asked for
  std::map<std::string, Page, std::less<>> pages_;  // main thread only

  std::mutex events_mu_;
  std::deque<Pending> events_;    // guarded by events_mu_
  bool delivery_queued_ = false;  // guarded by events_mu_: a delivery is posted to the main thread
  std::chrono::steady_clock::time_point last_delivery_;  // guarded by events_mu_
};

}  // namespace korvel
