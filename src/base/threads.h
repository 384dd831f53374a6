// Threads of our own and the blocking pool that command bodies run their
// store work on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

// A job offered to the shared pool, to run beside the offering thread's own
// work. Whoever comes first runs it: a pool thread, or the offering thread
// itself when it wants the result and no pool thread has begun it. So the
// wait never depends on a free pool thread (the offering thread may itself be
// one). The job may use the offering frame's locals: an offer not taken back
// by get() waits in its destructor until a job already begun has ended.
template <class R>
class OfferedJob {
 public:
  explicit OfferedJob(std::function<R()> job, BlockingPool& pool = BlockingPool::shared())
      : state_(std::make_shared<State>(std::move(job))) {
    pool.post([state = state_] { state->run_once(); });
  }
  OfferedJob(const OfferedJob&) = delete;
  OfferedJob& operator=(const OfferedJob&) = delete;
  ~OfferedJob() {
    if (state_->taken.exchange(true)) state_->wait();  // begun (or got): let it end
  }

  // The job's result (its exception is thrown here), running it now when no
  // pool thread has begun it. Call at most once.
  R get() {
    state_->run_once();
    state_->wait();
    if (state_->failure) std::rethrow_exception(state_->failure);
    return std::move(*state_->result);
  }

 private:
  struct State {
    explicit State(std::function<R()> j) : job(std::move(j)) {}

    void run_once() {
      if (taken.exchange(true)) return;
      std::optional<R> r;
      std::exception_ptr f;
      try {
        r.emplace(job());
      } catch (...) {
        f = std::current_exception();
      }
      job = nullptr;  // the offering frame's locals may be gone once done is set
      std::lock_guard lock(mu);
      result = std::move(r);
      failure = f;
      done = true;
      finished.notify_all();
    }

    void wait() {
      std::unique_lock lock(mu);
      finished.wait(lock, [&] { return done; });
    }

    std::function<R()> job;
    std::atomic<bool> taken{false};
    std::mutex mu;
    std::condition_variable finished;
    bool done = false;  // guarded by mu, as are the two below
    std::optional<R> result;
    std::exception_ptr failure;
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvel
