// One live link run on a thread of the test, with what it logged and what
// it handed to the message handler recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "calls/live_link.h"

namespace korvel::testing {

// Couples the link to a test body: the constructor makes both outboxes, keeps the senders here and
// puts the receivers, the shared flags and recording callbacks into the inputs. Starting hands
// those inputs to another thread, so tests adjust them before that. The callbacks append to two
// vectors under one mutex and wake the waiters, which is how a test follows progress. They point
// at this object, so it has to outlive the thread; the destructor raises the stop flag and waits
// for the end.
class LinkRun {
 public:
  explicit LinkRun(std::string address, std::string session_id = "s-1", bool keep = true) {
    auto [session_tx, session_rx] = make_session_outbox();
    auto [media_tx, media_rx] = make_media_outbox();
    session = std::move(session_tx);
    media = std::move(media_tx);
    inputs.address = std::move(address);
    inputs.session_id = std::move(session_id);
    inputs.keep = keep;
    inputs.session_outbox = std::move(session_rx);
    inputs.media_outbox = std::move(media_rx);
    inputs.stop = stop;
    inputs.connected = connected;
    inputs.on_text = [this](std::string text) { record(received_, std::move(text)); };
    inputs.log = [this](std::string_view line) { record(lines_, std::string(line)); };
    // The counter goes up before it is read, so the first token fetched is tok-1 and the next
    // tok-2.
    inputs.access_token = [this]() -> std::optional<std::string> { return "tok-" + std::to_string(++tokens_fetched_); };
  }
  ~LinkRun() {
    stop->store(true);
    session.reset();
    media.reset();
    // The future is invalid when start() was never called, and waiting on it would then be
    // undefined.
    if (done_.valid()) done_.wait();
  }

  // Callable once: the inputs are moved out, so later changes to them no longer reach the link.
  void start() { done_ = std::async(std::launch::async, run_session_link, std::move(inputs)); }

  // Whether the link's thread ended within `limit`.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Needs start() first. Waiting does not consume the result, so the destructor can still wait
    // afterwards.
    return done_.wait_for(limit) == std::future_status::ready;
  }

  std::vector<std::string> lines() { return copy(lines_); }
  std::vector<std::string> received() { return copy(received_); }

  // Waits until `pred` holds for the logged lines (or 20 s pass).
  bool wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate runs with mu_ held, so it must not call lines() or received() on this object.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pred(lines_); });
  }
  bool wait_received(std::size_t count) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return received_.size() >= count; });
  }

  // Waits for the connected flag to read `value`.
  bool wait_connected(bool value) {
    // The flag notifies nobody, so it is polled: 2000 rounds of 10 ms make about 20 s.
    for (int i = 0; i < 2000; ++i) {
      if (connected->load() == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  LinkInputs inputs;
  OutboxSender session;
  OutboxSender media;
  SharedFlag stop = new_flag();
  SharedFlag connected = new_flag();

 private:
  void record(std::vector<std::string>& into, std::string text) {
    {
      std::lock_guard<std::mutex> l(mu_);
      into.push_back(std::move(text));
    }
    cv_.notify_all();
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) {
    std::lock_guard<std::mutex> l(mu_);
    return from;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;     // guarded by mu_
  std::vector<std::string> received_;  // guarded by mu_
  std::atomic<int> tokens_fetched_{0};
  std::future<void> done_;
};

// Whether any line contains `part`.
inline bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

inline int count_lines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  // Counts lines, not occurrences: a line holding the part twice adds one.
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace korvel::testing
