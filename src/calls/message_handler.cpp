/*
 * Stores, classifies and answers the final segments found in the service's texts, then passes each
 * text on to the pages. A segment is written first, then checked for a moment, and a moment found
 * is sent back through the context's outbox slot. The timeline lock is taken anew for each step
 * and not held across them, since detection takes it for itself. A failure reported by a step does
 * not keep the text from being published.
 */
#include "calls/message_handler.h"

#include <cstdio>
#include <utility>

#include "base/guarded.h"
#include "base/json.h"
#include "base/launch_log.h"
#include "base/page_events.h"
#include "calls/moments.h"
#include "calls/session_messages.h"
#include "local/store.h"

namespace korvel {
namespace {

// The values are selected through the sessions table, so a call that is missing or not kept yields
// no row and the statement succeeds without writing. A repeated segment id replaces the earlier
// row.
Status store_segment(Db& timeline, const std::string& session_id, const FinalSegment& segment) {
  return timeline.execute(
      "INSERT OR REPLACE INTO transcript_segments (session_id, id, speaker, text, start_ms, end_ms)\n"
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6 FROM sessions WHERE id = ?1 AND keep = 1",
      session_id, segment.id, speaker_text(segment.speaker), segment.text, segment.start_ms, segment.end_ms);
}

// Has to follow store_segment, whose replacement row carries no name. A missing or non-string name
// is no failure and leaves the row alone.
Status store_segment_name(Db& timeline, const std::string& session_id, const std::string& segment_id,
                          const Json& segment_object) {
  auto name = segment_object.find("name");
  if (name == segment_object.end() || !name->is_string()) return {};
  return timeline.execute("UPDATE transcript_segments SET name = ?3 WHERE session_id = ?1 AND id = ?2", session_id,
                          segment_id, name->get<std::string>());
}

// Stores the segment; answers false when the store lock is poisoned (then
// nothing else of the segment is done).
bool save_segment(Store& store, const std::string& session_id, const FinalSegment& segment,
                  const Json& segment_object) {
  auto timeline = store.timeline.lock();
  if (!timeline) return false;
  auto st = store_segment(**timeline, session_id, segment);
  if (st) st = store_segment_name(**timeline, session_id, segment.id, segment_object);
  timeline->unlock();
  if (!st) launch_log("transcript segment was not saved: " + st.error().message);
  // A failed write still answers true: the segment is then classified and answered without its
  // row.
  return true;
}

// The moment id derives from the segment id, "7" giving "e-7", so a segment that comes twice meets
// its own task again; IGNORE then leaves that task as it is, with any status it has since got.
void save_promise(Store& store, const std::string& session_id, const DetectedMoment& moment,
                  const FinalSegment& segment) {
  auto timeline = store.timeline.lock();
  if (!timeline) {
    launch_log("promise was not saved: " + timeline.error().message);
    return;
  }
  if (!session_keep(**timeline, session_id)) return;  // not kept: nothing written, nothing logged
  auto st = (*timeline)->execute(
      "INSERT OR IGNORE INTO promises (id, session_id, text, at_ms, status) VALUES (?1, ?2, ?3, ?4, 'open')", moment.id,
      session_id, segment.text, segment.end_ms);
  timeline->unlock();
  if (!st) launch_log("promise was not saved: " + st.error().message);
}

// Stores, classifies and answers one final segment.
void handle_final_segment(CallContext& context, const FinalSegment& segment, const Json& segment_object) {
  auto store_ptr = context.store_access().get();
  if (!store_ptr) {
    launch_log("transcript segment was not saved: " + store_ptr.error().message);
    return;
  }
  Store& s = **store_ptr;
  if (!save_segment(s, context.session_id(), segment, segment_object)) return;
  auto moment = check_final_segment(s, context.session_id(), segment);
  if (!moment) return;
  if (moment->kind == MomentKind::kPromise) {
    // Published before it is sent, because the send moves the string away.
    std::string message = promise_message(moment->id, context.session_id(), segment);
    context.publish(message);
    context.send(std::move(message));
    return;
  }
  context.send(
      event_message(moment->id, context.session_id(), moment_kind_name(moment->kind), segment, moment->entities));
}

}  // namespace

CallContext::CallContext(std::string session_id, StoreAccess store_access, std::shared_ptr<EventEmitter> pages)
    : session_id_(std::move(session_id)), store_access_(std::move(store_access)), pages_(std::move(pages)) {}

// The stored sender counts as a live one, so the outbox does not read as closed while this context
// exists, even after all other senders are gone.
void CallContext::set_outbox(OutboxSender sender) {
  std::lock_guard<std::mutex> l(slot_mu_);
  if (!slot_) slot_ = std::move(sender);
}

void CallContext::send(std::string text) {
  std::lock_guard<std::mutex> l(slot_mu_);
  if (slot_) (void)slot_->try_send(std::move(text));  // the link may have ended: the text is dropped
}

void CallContext::publish(std::string_view text) const {
  // Wrapped as one JSON string and not parsed, so the text itself need not be JSON.
  const Json payload = std::string(text);
  if (pages_) {
    pages_->emit(kPanelEvent, payload);
  } else {
    emit_event(kPanelEvent, payload);
  }
}

std::optional<DetectedMoment> check_final_segment(Store& store, const std::string& session_id,
                                                  const FinalSegment& segment) {
  auto moment = detect_segment(store, segment, session_id);
  if (!moment) {
    std::fprintf(stderr, "detect: %s\n", moment.error().message.c_str());
    return std::nullopt;
  }
  if (*moment && (*moment)->kind == MomentKind::kPromise) save_promise(store, session_id, **moment, segment);
  return std::move(*moment);
}

// The segment is handled before the text is published, so a page that reacts to the text can find
// the row already stored, and a promise message is emitted ahead of its segment.
void handle_server_message(CallContext& context, std::string_view text) {
  Json segment_object;
  if (auto segment = read_final_segment(text, &segment_object)) handle_final_segment(context, *segment, segment_object);
  context.publish(text);
}

}  // namespace korvel
