#include "base/guarded.h"

namespace korvel {

std::unexpected<Error> poisoned_lock_error() { return fail(kPoisonedLock); }

void TurnMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  const std::uint64_t ticket = next_++;
  turn_.wait(l, [&] { return serving_ == ticket; });
}

void TurnMutex::unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++serving_;
  }
  // Every waiter looks at the ticket now served; only its holder goes on.
  turn_.notify_all();
}

std::size_t TurnMutex::waiting() {
  std::lock_guard<std::mutex> l(mu_);
  return next_ == serving_ ? 0 : static_cast<std::size_t>(next_ - serving_ - 1);
}

}  // namespace korvel
