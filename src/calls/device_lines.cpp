#include "calls/device_lines.h"

#include <algorithm>
#include <utility>

#include "base/launch_log.h"
#include "calls/call_rows.h"
#include "calls/message_handler.h"
#include "calls/moments.h"  // speaker_text

namespace korvel {
namespace {

// INSERT OR IGNORE: a line the service sent back is already stored, maybe
// with a speaker's name, and stays as it is. Only kept calls get rows.
// Answers the lines stored now (the echoed ones were checked as they came).
Result<std::vector<DeviceLine>> store_lines(Db& timeline, const std::string& session_id,
                                            const std::vector<DeviceLine>& lines) {
  std::vector<DeviceLine> stored;
  auto st = in_one_transaction(timeline, [&]() -> Status {
    for (const DeviceLine& line : lines) {
      auto st = timeline.execute(
          "INSERT OR IGNORE INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms)\n"
          "SELECT ?1, ?2, ?3, ?4, ?5, ?6 FROM sessions WHERE id = ?1 AND keep = 1",
          session_id, line.id, speaker_text(line.speaker), line.text, line.start_ms, line.end_ms);
      if (!st) return st;
      if (timeline.changes() > 0) stored.push_back(line);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return stored;
}

// Each line as an echoed final segment would be checked, in the order they
// were spoken: a promise counts by when the other side last spoke.
void check_lines(const StoreAccess& store_access, const std::string& session_id, std::vector<DeviceLine> lines) {
  if (lines.empty()) return;
  auto store = store_access.get();
  if (!store) return;  // stored above through the same access: it cannot fail now
  std::stable_sort(lines.begin(), lines.end(),
                   [](const DeviceLine& a, const DeviceLine& b) { return a.start_ms < b.start_ms; });
  for (const DeviceLine& line : lines) {
    (void)check_final_segment(**store, session_id,
                              FinalSegment{line.id, line.speaker, line.text, line.start_ms, line.end_ms, true});
  }
}

}  // namespace

DeviceLines::DeviceLines(std::string session_id, StoreAccess store_access)
    : session_id_(std::move(session_id)), store_access_(std::move(store_access)) {}

void DeviceLines::reader_started() {
  std::lock_guard<std::mutex> l(mu_);
  ++readers_;
}

void DeviceLines::add(DeviceLine line) {
  std::lock_guard<std::mutex> l(mu_);
  pending_.push_back(std::move(line));
}

void DeviceLines::reader_ended() {
  std::unique_lock<std::mutex> l(mu_);
  --readers_;
  readers_done_.notify_all();
  // While finish() waits, it stores the lines itself: its caller writes the
  // call's end time only once they are stored and checked.
  if (!ended_ || readers_ > 0 || finishing_) return;
  store_pending(std::move(l));
}

void DeviceLines::finish(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  ended_ = true;
  finishing_ = true;
  // a program a busy machine slowed down is still working through the end of the call
  readers_done_.wait_until(l, deadline, [this] { return readers_ == 0; });
  finishing_ = false;  // a reader that ends after the deadline stores its own lines
  store_pending(std::move(l));
}

void DeviceLines::call_ended() {
  std::unique_lock<std::mutex> l(mu_);
  ended_ = true;
  if (readers_ > 0) return;
  store_pending(std::move(l));
}

void DeviceLines::store_pending(std::unique_lock<std::mutex> lock) {
  if (pending_.empty()) return;
  std::vector<DeviceLine> lines = std::move(pending_);
  pending_.clear();
  lock.unlock();  // the store lock is taken without ours: readers must not wait on the database
  auto stored = with_timeline(store_access_, [&](Db& timeline) { return store_lines(timeline, session_id_, lines); });
  if (!stored) {
    launch_log("transcript lines made here were not saved: " + stored.error().message);
    return;
  }
  check_lines(store_access_, session_id_, std::move(*stored));
}

}  // namespace korvel
