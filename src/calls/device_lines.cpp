#include "calls/device_lines.h"

#include <utility>

#include "base/launch_log.h"
#include "calls/call_rows.h"
#include "calls/moments.h"  // speaker_text

namespace korvel {
namespace {

// INSERT OR IGNORE: a line the service sent back is already stored, maybe
// with a speaker's name, and stays as it is. Only kept calls get rows.
Status store_lines(Db& timeline, const std::string& session_id, const std::vector<DeviceLine>& lines) {
  return in_one_transaction(timeline, [&]() -> Status {
    for (const DeviceLine& line : lines) {
      auto st = timeline.execute(
          "INSERT OR IGNORE INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms)\n"
          "SELECT ?1, ?2, ?3, ?4, ?5, ?6 FROM sessions WHERE id = ?1 AND keep = 1",
          session_id, line.id, speaker_text(line.speaker), line.text, line.start_ms, line.end_ms);
      if (!st) return st;
    }
    return {};
  });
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
  store_when_done(std::move(l));
}

void DeviceLines::call_ended() {
  std::unique_lock<std::mutex> l(mu_);
  ended_ = true;
  store_when_done(std::move(l));
}

void DeviceLines::store_when_done(std::unique_lock<std::mutex> lock) {
  if (!ended_ || readers_ > 0 || pending_.empty()) return;
  std::vector<DeviceLine> lines = std::move(pending_);
  pending_.clear();
  lock.unlock();  // the store lock is taken without ours: readers must not wait on the database
  auto st = with_timeline(store_access_, [&](Db& timeline) { return store_lines(timeline, session_id_, lines); });
  if (!st) launch_log("transcript lines made here were not saved: " + st.error().message);
}

}  // namespace korvel
