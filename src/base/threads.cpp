#include "base/threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/fault.h"
#include "base/launch_log.h"

namespace korvel {

namespace {
thread_local bool quiet_panics_flag = false;
}  // namespace

bool quiet_panics() { return quiet_panics_flag; }

void set_quiet_panics(bool quiet) { quiet_panics_flag = quiet; }

bool run_guarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    launch_log("panic: " + name + ": " + e.what());
    report_fault({name, e.what()});
  } catch (...) {
    launch_log("panic: " + name + ": unknown exception");
    report_fault({name, std::nullopt});
  }
  return false;
}

void spawn_detached(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] { run_guarded(name, body); }).detach();
}

// ---- BlockingPool ----

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu:
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  size_t max_threads = 1;
  bool stopping = false;
};

namespace {

constexpr auto kIdleExit = std::chrono::seconds(10);

void worker(std::shared_ptr<BlockingPool::State> s);

}  // namespace

BlockingPool& BlockingPool::shared() {
  // Never destroyed: detached work may still hold it while the process exits.
  static BlockingPool* pool = new BlockingPool(64);
  return *pool;
}

BlockingPool::BlockingPool(size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->stopping = true;  // threads finish the queued jobs, then end
  state_->cv.notify_all();
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
    state_->cv.notify_one();
    return;
  }
  ++state_->threads;
  std::thread(worker, state_).detach();
}

namespace {

void worker(std::shared_ptr<BlockingPool::State> s) {
  std::unique_lock<std::mutex> l(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->cv.wait_for(l, kIdleExit, [&] { return !s->jobs.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    l.unlock();  // jobs are slow by nature
    run_guarded("blocking pool", job);
    // Dropped before the lock is taken again: what the job holds may answer
    // a caller as it goes (a reply nobody gave), and that may post new work.
    job = nullptr;
    l.lock();
  }
  --s->threads;
}

}  // namespace
}  // namespace korvel
