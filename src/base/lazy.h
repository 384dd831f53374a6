// A process-wide object created on first use.
//
// One caller runs the factory while concurrent callers wait for its outcome.
// A failed creation is not remembered: the next `get` tries again. (This is
// why std::call_once is not used: it cannot express "retry on failure" with a
// Result-returning factory.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace korvel {

template <class T>
class Lazy {
 public:
  using Factory = std::function<Result<std::shared_ptr<T>>()>;

  explicit Lazy(Factory factory) : factory_(std::move(factory)) {}

  // Returns the object, creating it when there is none yet. On failure returns
  // the factory's error; nothing is kept and the next call tries again.
  [[nodiscard]] Result<std::shared_ptr<T>> get() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !creating_; });
    if (value_) return value_;
    creating_ = true;
    l.unlock();  // the factory may be slow (opening files, loading a model)
    Result<std::shared_ptr<T>> made = fail("not created");
    try {
      made = factory_();
    } catch (const std::exception& e) {
      made = fail(std::string("internal error: ") + e.what());
    } catch (...) {
      made = fail("internal error");
    }
    l.lock();
    creating_ = false;
    if (made && *made) value_ = *made;
    cv_.notify_all();
    if (!made) return made;
    if (!*made) return fail("not created");
    return value_;
  }

  // The object when it exists, else null; never creates.
  std::shared_ptr<T> peek() {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }

  // Waits up to `limit` for the object to exist, made by any caller; the
  // object, or null when there is still none. Never creates.
  std::shared_ptr<T> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return value_ != nullptr; });
    return value_;
  }

  // Installs `value` as the object when there is none yet (waiting for a
  // creation in progress). Returns false, changing nothing, when one exists.
  bool install(std::shared_ptr<T> value) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !creating_; });
    if (value_ || !value) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }

  // Drops the object; the next `get` creates it again. Holders keep theirs.
  void reset() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !creating_; });
    value_.reset();
  }

 private:
  Factory factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool creating_ = false;     // guarded by mu_
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace korvel
