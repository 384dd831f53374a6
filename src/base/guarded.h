// A mutex that owns the state it guards and can be poisoned.
//
// A holder that leaves its critical section by an exception marks the mutex
// as poisoned; later `lock()` calls then answer kPoisonedLock instead of the
// state. Callers that must go on regardless (the import queue, for one) use
// `lock_anyway()`, which ignores the mark.
//
// The mutex is std::mutex unless given: `Guarded<T, TurnMutex>` serves its
// waiters in the order they came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "base/result.h"

namespace korvel {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The error that lock() answers on a poisoned mutex (kept out of line: it is
// the cold path of every lock).
[[nodiscard]] std::unexpected<Error> poisoned_lock_error();

// A mutex that takes turns: each locker draws a ticket and the lock goes to
// the tickets in order. A thread that unlocks and locks again at once (a
// search run back to back) so queues behind a thread that was already
// waiting (an import with a file to store), where std::mutex lets the
// returning thread barge in again and again. Not recursive.
class TurnMutex {
 public:
  void lock();
  void unlock();

  // How many threads have drawn a ticket and wait for their turn (the holder
  // is not counted).
  std::size_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // guarded by mu_: the ticket the next locker draws
  std::uint64_t serving_ = 0;  // guarded by mu_: the ticket that holds, or may take, the lock
};

template <class T, class Mutex>
class Guarded;

// Access to the guarded state for as long as it lives.
template <class T, class Mutex = std::mutex>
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
  friend class Guarded<T, Mutex>;
  Locked(Guarded<T, Mutex>* owner, std::unique_lock<Mutex> lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  Guarded<T, Mutex>* owner_;
  std::unique_lock<Mutex> lock_;
  int exceptions_;
};

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the mutex. Fails with kPoisonedLock when an earlier holder left
  // by an exception.
  [[nodiscard]] Result<Locked<T, Mutex>> lock() {
    std::unique_lock<Mutex> l(mu_);
    if (poisoned_) return poisoned_lock_error();
    return Locked<T, Mutex>(this, std::move(l));
  }

  // Waits for the mutex and hands out the state even when poisoned.
  [[nodiscard]] Locked<T, Mutex> lock_anyway() { return Locked<T, Mutex>(this, std::unique_lock<Mutex>(mu_)); }

  bool poisoned() {
    std::lock_guard<Mutex> l(mu_);
    return poisoned_;
  }

  // The mutex itself, for what it tells about its waiters (TurnMutex::waiting).
  Mutex& mutex() { return mu_; }

 private:
  friend class Locked<T, Mutex>;
  Mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

}  // namespace korvel
