// run_app, current_app and reopen_panel of shell/desktop_part/app.h: the start-up.
#include "shell/desktop_part/app.h"

#include <glib-unix.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/data_dir.h"
#include "base/events.h"
#include "base/launch_log.h"
#include "platform/desktop_part/source_picker_window.h"
#include "platform/desktop_part/x11_setup.h"
#include "service/panic_hook.h"
#include "shell/desktop_part/shell_app.h"

namespace korvel {
namespace {

std::atomic<App*> running{nullptr};

constexpr const char* kNoDisplay = "The desktop application needs a display, and none could be opened.\n";

// Carries the process-wide events (base/events.h) to the pages.
class PageEmitter : public EventEmitter {
 public:
  explicit PageEmitter(std::shared_ptr<ShellApp> app) : app_(std::move(app)) {}
  void emit(std::string_view name, const Json& payload) override { app_->emit(name, payload); }

 private:
  std::shared_ptr<ShellApp> app_;
};

// A failure the application cannot start past: recorded like any fault, then
// the process ends as a panicking program does.
[[noreturn]] void shell_panic(const std::string& message) {
  panic_hook(PanicInfo{message, "shell/app.cpp"});
  std::fprintf(stderr, "korvel: %s\n", message.c_str());
  std::exit(101);
}

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it.
AppConfig config_on_big_stack() {
  struct Job {
    std::optional<AppConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  auto body = +[](void* data) -> void* {
    try {
      static_cast<Job*>(data)->config = build_app_config();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvel: the built-in configuration failed while it was created: %s\n", e.what());
      std::_Exit(101);
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) shell_panic("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  if (pthread_join(thread, nullptr) != 0) shell_panic("the configuration thread could not be joined");
  return std::move(*job.config);
}

// A start that cannot go on: the sentence goes to standard error and, since
// a start from the desktop's menu shows no standard error, to a message
// dialog on the display (GTK is up), which the process waits for.
void tell_start_failure(const std::string& sentence) {
  std::fprintf(stderr, "korvel: %s\n", sentence.c_str());
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", kStartFailureTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kStartFailureTitle);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));  // closed either way: the answer does not matter
  gtk_widget_destroy(dialog);
}

struct Launch {
  AppConfig config;
  CommandTable* commands;
  std::vector<SetupStep> setup;
  std::shared_ptr<ShellApp> app;  // made at the first activation
};

// The first activation builds the windows and runs the set-up; every later
// one (a second launch of the program) shows and focuses the panel.
void on_activate(GtkApplication* gtk, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  if (launch->app) {
    reopen_panel(*launch->app);
    return;
  }
  launch->app = std::make_shared<ShellApp>(gtk, launch->config, *launch->commands);
  running.store(launch->app.get());
  set_event_emitter(std::make_shared<PageEmitter>(launch->app));
  for (const auto& spec : launch->config.windows) {
    if (auto made = launch->app->create_window(spec); !made)
      shell_panic("Failed to setup app: " + made.error().message);
  }
  for (const auto& step : launch->setup) {
    if (auto st = step(*launch->app); !st) shell_panic("Failed to setup app: " + st.error().message);
  }
  g_application_hold(G_APPLICATION(gtk));  // hidden windows keep the application running
  launch_log("shell: windows ready");
}

gboolean quit_on_signal(gpointer gtk) {
  launch_log("shell: asked to end, quitting");
  g_application_quit(G_APPLICATION(gtk));
  return G_SOURCE_CONTINUE;  // a second signal while the quit finishes changes nothing
}

}  // namespace

App* current_app() { return running.load(); }

void reopen_panel(App& app) { app.show_and_focus("panel"); }

void run_app(CommandTable& commands, std::vector<SetupStep> setup, std::function<void()> before_exit) {
  record_main_thread();
  install_panic_hook();  // first: every later fault is recorded
  auto* launch = new Launch{config_on_big_stack(), &commands, std::move(setup), nullptr};  // lives to the end
  bool gtk_started = false;
  {
    std::lock_guard<std::mutex> l(x_connection_setup_mutex());  // see x11_setup.h
    gtk_started = gtk_init_check(nullptr, nullptr);
  }
  if (!gtk_started) {
    std::fputs(kNoDisplay, stderr);
    std::exit(1);
  }
  use_application_gtk_loop_for_picker();  // the source picker's windows are made by this loop
  g_set_prgname(launch->config.program_name.c_str());
  g_set_application_name(launch->config.product_name.c_str());
  GtkApplication* gtk = gtk_application_new(launch->config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtk, "activate", G_CALLBACK(on_activate), launch);
  // One copy per user: the name on the session bus. Without a session bus the
  // application still runs, as a copy of its own.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk), nullptr, &error)) {
    launch_log(std::string("shell: running without the single-instance check: ") + error->message);
    g_clear_error(&error);
    g_application_set_flags(G_APPLICATION(gtk), G_APPLICATION_NON_UNIQUE);
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk))) {
    launch_log("shell: already running, showing its panel");
  } else if (auto claimed = claim_data_dir(); !claimed) {
    // Another login's copy (its own session bus) writes this data folder:
    // two start-ups would run two watchers and two refresh loops on one store.
    launch_log("shell: not started: " + claimed.error().message);
    tell_start_failure(claimed.error().message);
    std::exit(1);
  }
  // A logout ends the process with SIGTERM (or SIGHUP): it quits as the
  // tray's Quit does, so the before-exit work runs.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_on_signal, gtk);
  const int status = g_application_run(G_APPLICATION(gtk), 0, nullptr);
  if (before_exit) before_exit();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace korvel
