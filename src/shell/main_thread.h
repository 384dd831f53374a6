// Handing work to the desktop application's main thread, where every GTK and
// WebKit call must happen. Uses the default GLib main context, which the
// desktop application's event loop runs.
#pragma once

#include <chrono>
#include <functional>

namespace korvel {

// True on the thread that runs the desktop application's event loop.
bool on_main_thread();

// Queues `fn` to run on the main thread and returns at once, from any thread
// (on the main thread too: it then runs on a later turn of the loop). Work
// queued from one thread runs in the order it was queued.
void post_to_main(std::function<void()> fn);

// As post_to_main, but `fn` runs no sooner than `delay` from now.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs `fn` on the main thread and waits at most `deadline` for it to end.
// True when it ran in time. On the main thread it runs at once. After a
// timeout `fn` may still run later: it must own what it touches.
[[nodiscard]] bool run_on_main(std::function<void()> fn, std::chrono::milliseconds deadline);

}  // namespace korvel
