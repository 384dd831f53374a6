// The two outboxes of a call's live link: first-in-first-out queues of JSON
// texts with many producers and one consumer, the link.
//
// The session outbox is unbounded; the media outbox holds at most
// kMediaOutboxCapacity texts and refuses what does not fit (the producer
// drops and counts it). Closing is by ownership: a put fails once the
// receiver is gone, and the receiver sees the outbox closed once every
// sender is gone and nothing is queued. A put never waits.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvel {

inline constexpr std::size_t kMediaOutboxCapacity = 512;

// What a put did with its text.
enum class PutResult {
  kAccepted,
  kFull,    // a bounded outbox holds its capacity: the text was dropped
  kClosed,  // the link has ended: the text was dropped
};

namespace outbox_detail {
struct Shared;
}

class OutboxReceiver;

// A sending end; copies are further senders. An empty sender refuses every
// put as kClosed.
class OutboxSender {
 public:
  OutboxSender() = default;
  OutboxSender(const OutboxSender& other);
  OutboxSender(OutboxSender&& other) noexcept;
  OutboxSender& operator=(OutboxSender other) noexcept;
  ~OutboxSender();

  // Queues `text` without waiting.
  PutResult put(std::string text) const;
  // Drops this sending end (the last one closes the outbox).
  void reset();
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t capacity);
  explicit OutboxSender(std::shared_ptr<outbox_detail::Shared> shared);
  std::shared_ptr<outbox_detail::Shared> shared_;
};

// The receiving end, held by the link alone.
class OutboxReceiver {
 public:
  OutboxReceiver() = default;
  OutboxReceiver(OutboxReceiver&&) noexcept = default;
  OutboxReceiver& operator=(OutboxReceiver&& other) noexcept;
  OutboxReceiver(const OutboxReceiver&) = delete;
  OutboxReceiver& operator=(const OutboxReceiver&) = delete;
  ~OutboxReceiver();

  // The oldest queued text, without waiting; none when nothing is queued.
  std::optional<std::string> try_take();
  // True once every sender is gone and nothing is queued.
  bool closed();
  // Drops every queued text; answers how many.
  std::size_t discard_all();
  // Called (on the producer's thread, under the outbox's own mutex, so it
  // must only hand the news on and never block) after every accepted put and
  // when the last sender goes. Empty: nobody is told.
  void set_waker(std::function<void()> waker);
  // Drops the receiving end: later puts answer kClosed, queued texts go.
  void reset();
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t capacity);
  explicit OutboxReceiver(std::shared_ptr<outbox_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<outbox_detail::Shared> shared_;
};

// A new outbox with one sender; capacity 0 means unbounded.
std::pair<OutboxSender, OutboxReceiver> make_outbox(std::size_t capacity);

// The session outbox (unbounded) and the media outbox (kMediaOutboxCapacity).
inline std::pair<OutboxSender, OutboxReceiver> make_session_outbox() { return make_outbox(0); }
inline std::pair<OutboxSender, OutboxReceiver> make_media_outbox() { return make_outbox(kMediaOutboxCapacity); }

}  // namespace korvel
