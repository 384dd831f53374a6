// Threads of our own and the blocking pool that command bodies run their
// store work on.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace korvel {

// The calling thread's quiet-panics flag (thread-local, initially false).
// While it is set, the process failure handler still logs an unexpected
// failure on this thread but files no problem report for it. The file chunker
// sets it while it cuts a file.
bool quiet_panics();
void set_quiet_panics(bool quiet);

// Runs `body` on a new detached thread. An exception escaping it is caught
// and written to the launch log as "panic: <name>: <what>"; it never ends the
// process.
void spawn_detached(std::string name, std::function<void()> body);

// Runs `body` and catches anything it throws, logging it as spawn_detached
// does. Returns false when it threw. For thread entries we do not create
// ourselves (callbacks of libraries).
bool run_guarded(const std::string& name, const std::function<void()>& body);

// A pool for blocking work (disk, SQLite, child processes). It grows when all
// its threads are busy (up to a limit) so that work waiting on other work
// cannot starve it, and idle threads end after a while.
class BlockingPool {
 public:
  // The process-wide pool, created on first use.
  static BlockingPool& shared();

  explicit BlockingPool(size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. An exception it throws is logged, not propagated.
  void post(std::function<void()> job);

  // Queues a job and hands back its result (or its exception) as a future.
  template <class F>
  auto submit(F&& job) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  struct State;  // shared with the worker threads, which may outlive the pool

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel
