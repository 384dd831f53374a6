// A mutex that owns the state it guards and can be poisoned.
//
// A holder that leaves its critical section by an exception marks the mutex
// as poisoned; later `lock()` calls then answer kPoisonedLock instead of the
// state. Callers that must go on regardless (the import queue, for one) use
// `lock_anyway()`, which ignores the mark.
#pragma once

#include <exception>
#include <mutex>

#include "base/result.h"

namespace korvel {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The error that lock() answers on a poisoned mutex (kept out of line: it is
// the cold path of every lock).
[[nodiscard]] std::unexpected<Error> poisoned_lock_error();

template <class T>
class Guarded;

// Access to the guarded state for as long as it lives.
template <class T>
class Locked {
 public:
  Locked(Locked&& other) noexcept
      : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
    other.owner_ = nullptr;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Locked& operator=(Locked&&) = delete;

  ~Locked() {
    // Unwinding past a held lock means the state may be half-changed.
    if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
  }

  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }

  // Releases the lock early; the object is then empty.
  void unlock() {
    if (owner_ != nullptr) lock_.unlock();
    owner_ = nullptr;
  }

 private:
  friend class Guarded<T>;
  Locked(Guarded<T>* owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  Guarded<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the mutex. Fails with kPoisonedLock when an earlier holder left
  // by an exception.
  [[nodiscard]] Result<Locked<T>> lock() {
    std::unique_lock<std::mutex> l(mu_);
    if (poisoned_) return poisoned_lock_error();
    return Locked<T>(this, std::move(l));
  }

  // Waits for the mutex and hands out the state even when poisoned.
  [[nodiscard]] Locked<T> lock_anyway() { return Locked<T>(this, std::unique_lock<std::mutex>(mu_)); }

  bool poisoned() {
    std::lock_guard<std::mutex> l(mu_);
    return poisoned_;
  }

 private:
  friend class Locked<T>;
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

}  // namespace korvel
