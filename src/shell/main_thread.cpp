#include "shell/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace korvel {
namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) {
  // An idle source of default priority keeps the order of posts from one
  // thread and is safe to add from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), free_fn);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (delay.count() <= 0) return post_to_main(std::move(fn));
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                     new std::function<void()>(std::move(fn)), free_fn);
}

bool run_on_main(std::function<void()> fn, std::chrono::milliseconds deadline) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto done = std::make_shared<Done>();  // shared: the work may outlive a waiter that gave up
  post_to_main([fn = std::move(fn), done] {
    fn();
    std::lock_guard<std::mutex> l(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(done->mu);
  return done->cv.wait_for(l, deadline, [&] { return done->done; });
}

}  // namespace korvel
