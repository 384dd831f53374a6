// A desktop for the shell's tests: a private X server, GTK running its event
// loop on a thread of its own (the tests' "main thread"), and an App whose
// windows are plain GTK windows. Made once per test program: GTK cannot be
// started twice in one process.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop_part/app.h"
#include "shell/main_thread.h"
#include "support/x_server.h"

namespace korvel::testing {

// Windows by label; records what the shell was asked to do with them.
class FakeApp : public App {
 public:
  const AppConfig& config() const override { return config_; }
  GtkWindow* window(std::string_view label) const override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  WebKitWebView* web_view(std::string_view) const override { return nullptr; }
  Result<GtkWindow*> create_window(const WindowSpec& spec) override {
    if (windows_.contains(spec.label)) return fail("A window called " + spec.label + " exists already");
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), spec.width, spec.height);
    gtk_window_set_decorated(GTK_WINDOW(w), spec.decorations);
    // Something that takes the keyboard focus, as the page's web view does.
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(w), entry);
    gtk_widget_show(entry);
    if (spec.visible) gtk_widget_show(w);
    windows_[spec.label] = GTK_WINDOW(w);
    return GTK_WINDOW(w);
  }
  void show_and_focus(std::string_view label) override {
    record("show " + std::string(label));
    if (GtkWindow* w = window(label)) {
      gtk_widget_show(GTK_WIDGET(w));
      gtk_window_present(w);
    }
  }
  void hide(std::string_view label) override {
    record("hide " + std::string(label));
    if (GtkWindow* w = window(label)) gtk_widget_hide(GTK_WIDGET(w));
  }
  void emit(std::string_view, const Json&) override {}
  void emit_to(std::string_view label, std::string_view name, const Json& payload) override {
    record("emit " + std::string(label) + " " + std::string(name) + " " + dump_json(payload));
  }
  void quit() override { record("quit"); }

  // What show_and_focus, hide, emit_to and quit were asked, since the last call.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(asked_, {});
  }

 private:
  void record(std::string what) {
    std::lock_guard<std::mutex> l(mu_);
    asked_.push_back(std::move(what));
  }
  AppConfig config_;
  std::map<std::string, GtkWindow*, std::less<>> windows_;  // main thread
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
};

class Desktop {
 public:
  // The program's one desktop, started on first use.
  static Desktop& get() {
    static Desktop* desktop = started() = new Desktop();  // ended by stop_if_started(), never destroyed
    return *desktop;
  }

  // Ends the event loop and the X server, when they were started; the end of
  // the test program.
  static void stop_if_started() {
    if (started() != nullptr) started()->stop();
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  PrivateXServer& x() { return *x_; }
  FakeApp& app() { return app_; }

  // Runs `fn` on the GTK thread and waits for it (at most 20 s).
  template <class F>
  auto on_gtk(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto answer = task->get_future();
    post_to_main([task] { (*task)(); });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("GTK stuck");
    return answer.get();
  }

  static Desktop*& started() {
    static Desktop* desktop = nullptr;
    return desktop;
  }

  void stop() {
    if (thread_.joinable()) {
      post_to_main([loop = loop_] { g_main_loop_quit(loop); });
      thread_.join();
    }
    x_.reset();  // nothing reads the display any more: its end goes unnoticed
  }

 private:
  Desktop() {
    if (!x_->ok()) {
      error_ = x_->error();
      return;
    }
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);            // no accessibility bus to start
    ::setenv("GSETTINGS_BACKEND", "memory", 1);  // no settings daemon
    ::setenv("GDK_BACKEND", "x11", 1);
    std::promise<std::string> started;
    auto result = started.get_future();
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this, &started] {
      // The loop is owned by this thread from here on: it is the main thread.
      g_main_context_acquire(g_main_context_default());
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value("gtk_init_check failed on " + x_->display());
        return;
      }
      started.set_value("");
      g_main_loop_run(loop_);
      g_main_context_release(g_main_context_default());
    });
    error_ = result.get();
    if (!error_.empty()) thread_.join();
  }

  std::unique_ptr<PrivateXServer> x_ = std::make_unique<PrivateXServer>("1280x800x24");
  FakeApp app_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::string error_;
};

}  // namespace korvel::testing
