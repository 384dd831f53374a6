// The desktop application: one process (a second launch only shows and
// focuses the panel), the configured page windows, the bridge that carries
// page calls into the command table, and events sent to every page.
//
// Threads: every GTK and WebKit call happens on the main thread, the one
// that called run_app. Functions marked "main thread" must be called there;
// from elsewhere, hand the work over with post_to_main or run_on_main
// (shell/main_thread.h). Everything else here is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_table.h"
#include "base/json.h"
#include "base/result.h"
#include "config/app_config.h"

// GTK and WebKit types, declared here so that users of this header need not
// include the toolkit's headers unless they call into it.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace korvel {

class App {
 public:
  virtual ~App() = default;

  // The built-in configuration the application runs with.
  virtual const AppConfig& config() const = 0;

  // The window labelled `label` ("panel", "today", or one made with
  // create_window), or null when there is none. Main thread.
  virtual GtkWindow* window(std::string_view label) const = 0;
  // The web view of that window, or null. Main thread.
  virtual WebKitWebView* web_view(std::string_view label) const = 0;

  // Creates a page window as the configured ones are made: its page from the
  // built-in assets, the page bridge, the shared page storage, and a close
  // that only hides it. Fails when the label is taken or the page is not a
  // built-in page; nothing is created then. Main thread.
  [[nodiscard]] virtual Result<GtkWindow*> create_window(const WindowSpec& spec) = 0;

  // Shows the window and gives it the keyboard focus; nothing when there is
  // no such window. Main thread.
  virtual void show_and_focus(std::string_view label) = 0;
  // Hides the window; nothing when there is no such window. Main thread.
  virtual void hide(std::string_view label) = 0;

  // Sends an event to every page: `window.__korvelEvent(name, payload)` runs
  // in each of them, in the order of the emits. Queues and returns at once,
  // from any thread; never waits for the main thread or a page.
  virtual void emit(std::string_view name, const Json& payload) = 0;
  // The same, to the page of one window only (dropped when there is none).
  virtual void emit_to(std::string_view label, std::string_view name, const Json& payload) = 0;

  // Ends the event loop; run_app then runs its before-exit work and ends the
  // process with status 0. Any thread.
  virtual void quit() = 0;
};

// One step of the set-up: runs once on the main thread after the configured
// windows exist, before any page call is answered from the event loop. An
// error ends the application ("Failed to setup app: " and its text).
using SetupStep = std::function<Status(App&)>;

// The running desktop application, or null outside the desktop mode (the
// command-line modes, tests of command bodies) and before run_app has built
// it. Command bodies that steer windows reach the shell through this.
App* current_app();

// Shows the panel and gives it the focus (nothing when it is missing; a
// failed step is ignored). What a second launch of the program does. Main thread.
void reopen_panel(App& app);

// The title of the dialog that tells why the application could not start.
inline constexpr const char* kStartFailureTitle = "Korvel could not start";

// Runs the desktop application: marks the main thread, chains the panic
// hook, builds the configuration on its own 8 MiB thread, claims the
// single-instance name on the session bus (when another copy holds it, asks
// that copy to reopen its panel and ends this process with status 0), claims
// the data directory (claim_data_dir; when a copy on another session bus
// holds it, or the folder cannot be written, writes that sentence in the
// launch log and on standard error, shows it in a message dialog titled
// kStartFailureTitle, and once the dialog is closed ends this process with
// status 1), creates the configured windows, runs `setup` in order and then
// the event loop. The loop ends on App::quit and on SIGTERM, SIGINT or SIGHUP
// (a logout); then `before_exit` runs on the main thread (work that must not
// be cut short, such as storing a call's last lines) and the process ends
// with the loop's status.
// Page calls go to `commands`, which must outlive the process (it is never
// destroyed). Never returns.
[[noreturn]] void run_app(CommandTable& commands, std::vector<SetupStep> setup, std::function<void()> before_exit = {});

}  // namespace korvel
