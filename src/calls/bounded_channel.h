// A bounded first-in-first-out channel with sending and receiving ends: a
// speech program's chunk queue. Sending never waits: it is refused when the
// channel is full or its receiver is gone, and the sender learns which.
//
// Closing is by ownership, as with the capture queue: a receive ends once
// every sender is gone and nothing is left; a send fails once the receiver
// is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "calls/outbox.h"  // PutResult

namespace korvel {

namespace bounded_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu:
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace bounded_detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(const BoundedSender& other) : shared_(other.shared_) { attach(); }
  BoundedSender(BoundedSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BoundedSender() { reset(); }

  // Queues `item` unless the channel holds its capacity (kFull) or the
  // receiver is gone or this end is empty (kClosed); the item is dropped
  // then.
  PutResult try_send(T item) const {
    if (!shared_) return PutResult::kClosed;
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      if (!shared_->receiver_alive) return PutResult::kClosed;
      if (shared_->items.size() >= shared_->capacity) return PutResult::kFull;
      shared_->items.push_back(std::move(item));
    }
    shared_->cv.notify_one();
    return PutResult::kAccepted;
  }

  // Drops this sending end; the receiver sees the end once all are dropped.
  void reset() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last) shared_->cv.notify_all();
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);
  explicit BoundedSender(std::shared_ptr<bounded_detail::Shared<T>> s) : shared_(std::move(s)) { attach(); }
  void attach() {
    if (!shared_) return;
    std::lock_guard<std::mutex> l(shared_->mu);
    ++shared_->senders;
  }
  std::shared_ptr<bounded_detail::Shared<T>> shared_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    reset();
    shared_ = std::move(other.shared_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { reset(); }

  // Waits for the next item; none once every sender is gone and nothing is
  // left.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> l(shared_->mu);
    shared_->cv.wait(l, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }

  // Drops the receiving end: later sends answer kClosed, queued items are
  // freed.
  void reset() {
    if (!shared_) return;
    std::deque<T> dropped;  // freed outside the lock
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      shared_->receiver_alive = false;
      dropped.swap(shared_->items);
    }
    shared_.reset();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<bounded_detail::Shared<T>> s) : shared_(std::move(s)) {}
  std::shared_ptr<bounded_detail::Shared<T>> shared_;
};

// A new channel holding at most `capacity` items, with one sending end (copy
// it for more) and its receiver.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto shared = std::make_shared<bounded_detail::Shared<T>>(capacity);
  return {BoundedSender<T>(shared), BoundedReceiver<T>(shared)};
}

}  // namespace korvel
