/*
 * Queues texts from any number of senders to one receiver, first in, first out, through a state
 * block both ends share. The senders are counted and the receiver is flagged, so each end can tell
 * when the other is gone: puts then answer kClosed, while the receiver can still drain what is
 * left. A waker set by the receiver is called on each accepted put and when the last sender goes.
 */
#include "calls/outbox.h"

namespace korvel {
namespace outbox_detail {

struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;  // 0: unbounded
  std::mutex mu;
  // guarded by mu:
  std::deque<std::string> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Called with mu held, so it must not call back into this outbox, which would lock mu a second
  // time.
  std::function<void()> waker;
};

}  // namespace outbox_detail

using outbox_detail::Shared;

OutboxSender::OutboxSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard<std::mutex> l(shared_->mu);
  ++shared_->senders;
}

OutboxSender::OutboxSender(const OutboxSender& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard<std::mutex> l(shared_->mu);
  ++shared_->senders;
}

// The count stays as it is: the moved-from sender is left empty and no longer counts.
OutboxSender::OutboxSender(OutboxSender&& other) noexcept : shared_(std::move(other.shared_)) {}

// The old outbox leaves with the by-value parameter, whose destructor takes it off the count.
OutboxSender& OutboxSender::operator=(OutboxSender other) noexcept {
  std::swap(shared_, other.shared_);
  return *this;
}

OutboxSender::~OutboxSender() { reset(); }

PutResult OutboxSender::put(std::string text) const {
  if (!shared_) return PutResult::kClosed;
  std::lock_guard<std::mutex> l(shared_->mu);
  if (!shared_->receiver_alive) return PutResult::kClosed;
  // With capacity 3 a fourth text is refused at once; put does not wait for room.
  if (shared_->capacity != 0 && shared_->items.size() >= shared_->capacity) return PutResult::kFull;
  shared_->items.push_back(std::move(text));
  if (shared_->waker) shared_->waker();
  return PutResult::kAccepted;
}

void OutboxSender::reset() {
  if (!shared_) return;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    // the receiver learns of the close through its waker, like of an item
    if (--shared_->senders == 0 && shared_->waker) shared_->waker();
  }
  // Done only after the lock is released, since this may free the mutex.
  shared_.reset();
}

OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&& other) noexcept {
  reset();
  shared_ = std::move(other.shared_);
  return *this;
}

OutboxReceiver::~OutboxReceiver() { reset(); }

std::optional<std::string> OutboxReceiver::try_take() {
  if (!shared_) return std::nullopt;
  std::lock_guard<std::mutex> l(shared_->mu);
  if (shared_->items.empty()) return std::nullopt;
  std::string text = std::move(shared_->items.front());
  shared_->items.pop_front();
  return text;
}

bool OutboxReceiver::closed() {
  if (!shared_) return true;
  std::lock_guard<std::mutex> l(shared_->mu);
  // With two texts left after the last sender went, this stays false until both are taken.
  return shared_->senders == 0 && shared_->items.empty();
}

std::size_t OutboxReceiver::discard_all() {
  if (!shared_) return 0;
  std::deque<std::string> dropped;  // freed outside the lock
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    dropped.swap(shared_->items);
  }
  return dropped.size();
}

// Texts queued earlier do not trigger the new waker, so the receiver has to look for them itself.
void OutboxReceiver::set_waker(std::function<void()> waker) {
  if (!shared_) return;
  std::lock_guard<std::mutex> l(shared_->mu);
  shared_->waker = std::move(waker);
}

void OutboxReceiver::reset() {
  if (!shared_) return;
  std::deque<std::string> dropped;  // freed outside the lock
  std::function<void()> waker;      // may hold what the link owns: released outside the lock too
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    // The flag and the items change under one lock, so no put can slip a text in after the queue
    // is emptied.
    shared_->receiver_alive = false;
    dropped.swap(shared_->items);
    waker.swap(shared_->waker);
  }
  shared_.reset();
}

std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t capacity) {
  auto shared = std::make_shared<Shared>(capacity);
  return {OutboxSender(shared), OutboxReceiver(shared)};
}

}  // namespace korvel
