#include "shell/desktop_part/quick_ask.h"

#include <chrono>
#include <cstdio>
#include <future>

#include "base/events.h"
#include "base/launch_log.h"
#include "base/page_events.h"
#include "base/threads.h"
#include "capture/desktop_part/voice.h"
#include "platform/desktop_part/accelerator.h"
#include "shell/desktop_part/field_panel.h"
#include "shell/main_thread.h"

namespace korvel {
namespace {

constexpr auto kReplyDeadline = std::chrono::seconds(3);
constexpr const char* kEscape = "Escape";

// Failures to reach the main thread or the panel go to standard error only.
void field_error(const std::string& line) { std::fprintf(stderr, "field: %s\n", line.c_str()); }

// Runs `fn` on the main thread: at once when called there, so that a toggle
// from the event loop is done before its worker starts; else queued.
void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

// A combination without Control, Alt or Super takes a key that is typed
// (Shift+K is every capital K): it would stop working in every application.
Status typable_refusal(const std::string& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(parsed.error());
  if ((parsed->modifiers & (kModControl | kModAlt | kModSuper)) != 0) return {};
  return fail(accelerator + " needs Control, Alt or Super: without one, that key could no longer be typed anywhere.");
}

// The voice microphone serves the shown panel only. Stopping waits for a
// start in progress (up to 3 s), so it never runs on the event loop.
void stop_voice_capture() {
  spawn_detached("voice stop", [] { (void)voice_stop(); });
}

std::mutex running_mu;
std::shared_ptr<QuickAsk> running;  // guarded by running_mu

}  // namespace

std::shared_ptr<QuickAsk> running_quick_ask() {
  std::lock_guard<std::mutex> l(running_mu);
  return running;
}

void set_running_quick_ask(std::shared_ptr<QuickAsk> quick_ask) {
  std::lock_guard<std::mutex> l(running_mu);
  running = std::move(quick_ask);
}

QuickAsk::QuickAsk(App& app, std::shared_ptr<GlobalShortcuts> shortcuts, std::string no_shortcuts_why)
    : app_(app), shortcuts_(std::move(shortcuts)), no_shortcuts_why_(std::move(no_shortcuts_why)) {}

GtkWindow* QuickAsk::field_window() const { return app_.window(kFieldLabel); }

void QuickAsk::toggle() {
  launch_log("field: asked to toggle");
  auto reply = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> outcome = reply->get_future().share();
  auto self = shared_from_this();
  // A task the loop drops unrun breaks the promise: the worker reads that
  // as a closed channel. (Handing work to GLib's loop cannot be refused.)
  on_main([self, reply] { reply->set_value(self->toggle_on_main()); });
  spawn_detached("field toggle", [self, outcome] { self->finish_toggle(outcome); });
}

bool QuickAsk::toggle_on_main() {
  GtkWindow* window = field_window();
  bool shown = false;
  if (window == nullptr) {
    field_error("no panel to show (no window is labelled field)");
  } else if (field_panel_visible(window)) {
    shown_ = false;  // before the hide, so that on_hidden knows it is ours
    hide_field_panel(window);
    launch_log("field: hidden");
  } else {
    place_field_panel(window);
    show_field_panel(window);
    launch_log("field: shown");
    shown = true;
  }
  shown_ = shown;
  if (!shown) speaking_ = false;
  return shown;
}

void QuickAsk::on_hidden() {
  stop_voice_capture();
  speaking_ = false;
  if (!shown_.exchange(false)) return;  // a toggle's own hide: its worker follows
  launch_log("field: hidden by the window manager");
  auto self = shared_from_this();
  spawn_detached("field hidden", [self] {
    emit_event(kFieldShownEvent, Json(false));
    self->sync_escape();
  });
}

void QuickAsk::set_speaking(bool speaking) { speaking_ = speaking; }

void QuickAsk::on_escape() {
  if (speaking_.exchange(false)) {
    launch_log("field: escape hushed the answer");
    emit_event(kFieldHushEvent, Json(nullptr));
    return;
  }
  toggle();
}

void QuickAsk::finish_toggle(std::shared_future<bool> reply) {
  if (reply.wait_for(kReplyDeadline) != std::future_status::ready) {
    field_error("the main thread did not answer (timed out waiting on channel)");
    return;
  }
  bool shown = false;
  try {
    shown = reply.get();
  } catch (const std::future_error&) {
    field_error("the main thread did not answer (channel is empty and sending half is closed)");
    return;
  }
  emit_event(kFieldShownEvent, Json(shown));
  sync_escape();
}

// Binds or releases Escape from the state the panel is in after the latest
// toggle, not from this worker's own reply: with two quick toggles the
// workers may finish in either order, and the one that finishes last must
// not leave Escape bound to a hidden panel.
void QuickAsk::sync_escape() {
  std::lock_guard<std::mutex> l(escape_mu_);
  const bool want = shown_;
  if (shortcuts_ && want && !escape_bound_) {
    std::weak_ptr<QuickAsk> weak = weak_from_this();
    escape_bound_ = shortcuts_
                        ->register_shortcut(kEscape,
                                            [weak](KeyState state) {
                                              auto self = weak.lock();
                                              if (self && state == KeyState::kPressed) self->on_escape();
                                            })
                        .has_value();  // refused (another application holds Escape): the panel closes otherwise
  } else if (shortcuts_ && !want && escape_bound_) {
    (void)shortcuts_->unregister_shortcut(kEscape);  // ours: it cannot be missing
    escape_bound_ = false;
  }
  launch_log(want ? "field: escape bound, toggle complete" : "field: escape released, toggle complete");
}

bool QuickAsk::escape_bound() {
  std::lock_guard<std::mutex> l(escape_mu_);
  return escape_bound_;
}

double QuickAsk::fit_height(double wanted) {
  auto fit = [this, wanted] {
    GtkWindow* window = field_window();
    return window != nullptr ? fit_field_panel(window, wanted).room : wanted;
  };
  auto room = std::make_shared<double>(wanted);  // shared: a late run may outlive the wait
  // A stuck loop: as without a window, the page keeps its height.
  if (!run_on_main([room, fit] { *room = fit(); }, kReplyDeadline)) return wanted;
  return *room;
}

void QuickAsk::place() {
  if (GtkWindow* window = field_window()) place_field_panel(window);
}

Status QuickAsk::set_shortcut(const std::string& accelerator) {
  Status outcome = change_shortcut(accelerator);
  announce_shortcut();
  return outcome;
}

Status QuickAsk::change_shortcut(const std::string& accelerator) {
  std::lock_guard<std::mutex> l(shortcut_mu_);
  asked_ = accelerator;
  if (!shortcuts_) {
    why_ = no_shortcuts_why_;
    return fail(no_shortcuts_why_);
  }
  if (auto refused = typable_refusal(accelerator); !refused) {
    if (!held_) why_ = refused.error().message;
    return refused;
  }
  std::weak_ptr<QuickAsk> weak = weak_from_this();
  auto handler = [weak](KeyState state) {
    if (auto self = weak.lock()) self->on_shortcut(state);
  };
  // The previous combination is let go first, so that asking for the same
  // one again succeeds.
  if (held_) (void)shortcuts_->unregister_shortcut(*held_);  // ours: it cannot be missing
  auto registered = shortcuts_->register_shortcut(accelerator, handler);
  if (registered) {
    held_ = accelerator;
    why_.clear();
    return {};
  }
  if (held_) {
    if (auto back = shortcuts_->register_shortcut(*held_, handler); !back) {
      launch_log("field: " + *held_ + " could not be taken back (" + back.error().message + ")");
      held_.reset();
    }
  }
  if (!held_) why_ = registered.error().message;
  return registered;
}

Json QuickAsk::shortcut_state() {
  std::lock_guard<std::mutex> l(shortcut_mu_);
  if (held_) return Json{{"accelerator", *held_}, {"working", true}, {"why", ""}};
  return Json{{"accelerator", asked_}, {"working", false}, {"why", why_}};
}

void QuickAsk::announce_shortcut() { emit_event(kFieldShortcutEvent, shortcut_state()); }

void QuickAsk::on_shortcut(KeyState state) {
  emit_event(kFieldKeyEvent, Json(state == KeyState::kPressed));
  if (state != KeyState::kPressed) return;
  launch_log("field: hotkey fired");
  toggle();
}

}  // namespace korvel
