// A many-producer, one-consumer queue with sending and receiving ends: the
// capture threads' channels (the capture queue, the voice channel, the
// microphone's stop and ready channels, a speech program's chunk queue) and
// a call link's two outboxes.
//
// Closing is by ownership: a send fails once the receiver is gone, and a
// receive ends once every sender is gone and the queue is empty. Sending
// never waits: a bounded channel that is full refuses the item. A receiver
// that does not block on recv can be told of each item (and of the close)
// by a waker instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel {

namespace channel_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t c) : capacity(c) {}
  const std::size_t capacity;  // 0: unbounded
  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu:
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> waker;
};

}  // namespace channel_detail

// What a send did with its item.
enum class SendResult {
  kSent,
  kFull,    // a bounded channel holds its capacity: the item was dropped
  kClosed,  // the receiver is gone (or the sender is empty): the item was dropped
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`. Returns false (and drops the item) when the receiver is
  // gone, this sender is empty or a bounded channel is full.
  bool send(T item) const { return try_send(std::move(item)) == SendResult::kSent; }

  // As send, saying why an item was refused.
  SendResult try_send(T item) const {
    if (!shared_) return SendResult::kClosed;
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      if (!shared_->receiver_alive) return SendResult::kClosed;
      if (shared_->capacity != 0 && shared_->items.size() >= shared_->capacity) return SendResult::kFull;
      shared_->items.push_back(std::move(item));
      if (shared_->waker) shared_->waker();
    }
    shared_->cv.notify_one();
    return SendResult::kSent;
  }

  // Drops this sending end; the receiver sees the end once all are dropped.
  void reset() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      last = --shared_->senders == 0;
      // the receiver learns of the close through its waker, like of an item
      if (last && shared_->waker) shared_->waker();
    }
    if (last) shared_->cv.notify_all();
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) { attach(); }
  void attach() {
    if (!shared_) return;
    std::lock_guard<std::mutex> l(shared_->mu);
    ++shared_->senders;
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// What a timed receive found.
enum class RecvStatus { kItem, kClosed, kTimedOut };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    shared_ = std::move(other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Waits for the next item; none once every sender is gone and nothing is
  // left (or at once from an empty receiver).
  std::optional<T> recv() {
    if (!shared_) return std::nullopt;
    std::unique_lock<std::mutex> l(shared_->mu);
    shared_->cv.wait(l, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return take(l);
  }

  // As recv, but gives up at `deadline` (steady clock).
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    if (!shared_) return RecvStatus::kClosed;
    std::unique_lock<std::mutex> l(shared_->mu);
    if (!shared_->cv.wait_until(l, deadline, [&] { return !shared_->items.empty() || shared_->senders == 0; })) {
      return RecvStatus::kTimedOut;
    }
    out = take(l);
    return out ? RecvStatus::kItem : RecvStatus::kClosed;
  }

  // An item already queued, without waiting.
  std::optional<T> try_recv() {
    if (!shared_) return std::nullopt;
    std::unique_lock<std::mutex> l(shared_->mu);
    return take(l);
  }

  // True once every sender is gone and nothing is queued (and for an empty
  // receiver).
  bool closed() {
    if (!shared_) return true;
    std::lock_guard<std::mutex> l(shared_->mu);
    return shared_->senders == 0 && shared_->items.empty();
  }

  // Drops every queued item; answers how many.
  std::size_t discard_all() {
    if (!shared_) return 0;
    std::deque<T> dropped;  // freed outside the lock
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      dropped.swap(shared_->items);
    }
    return dropped.size();
  }

  // Called (on the sender's thread, under the channel's own mutex, so it must
  // only hand the news on and never block) after every accepted send and when
  // the last sender goes. Empty: nobody is told.
  void set_waker(std::function<void()> waker) {
    if (!shared_) return;
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->waker = std::move(waker);
  }

  // Drops the receiving end: later sends fail and queued items are freed.
  void reset() {
    if (!shared_) return;
    std::deque<T> dropped;        // freed outside the lock
    std::function<void()> waker;  // may hold what the receiver's owner owns: released outside the lock too
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      shared_->receiver_alive = false;
      dropped.swap(shared_->items);
      waker.swap(shared_->waker);
    }
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}
  // Requires: shared_->mu held through `l`.
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new channel with one sending end (copy it for more) and its receiver;
// it holds at most `capacity` items (0: no limit).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// A new unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  return make_channel<T>(0);
}

}  // namespace korvel
