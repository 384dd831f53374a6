// What the application does with every text the service sends on the live
// link: final transcript segments are stored and classified, detected
// moments are answered with "event" and "promise" messages, and every text
// reaches the pages unchanged as the event "panel".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"
#include "calls/moments.h"
#include "calls/outbox.h"
#include "calls/session_messages.h"
#include "local/store.h"

namespace korvel {

// The one call the handler works for. Made by the call start; the session
// thread holds it for the life of the link.
class CallContext {
 public:
  // The call's segments and tasks go into `store_access`'s store; `pages`
  // receives the "panel" events (null: the process-wide emitter).
  CallContext(std::string session_id, StoreAccess store_access, std::shared_ptr<EventEmitter> pages = nullptr);

  const std::string& session_id() const { return session_id_; }
  const StoreAccess& store_access() const { return store_access_; }

  // Fills the outbox slot with a sender of the session outbox; only the
  // first call has an effect (the call start, right after the link opens).
  void set_outbox(OutboxSender sender);

  // Puts `text` into the session outbox; dropped while the slot is empty or
  // when the link has ended.
  void send(std::string text);

  // Publishes "panel" with `text` as its JSON string payload; a failure to
  // publish is ignored.
  void publish(std::string_view text) const;

 private:
  std::string session_id_;
  StoreAccess store_access_;
  std::shared_ptr<EventEmitter> pages_;
  std::mutex slot_mu_;                // guards slot_
  std::optional<OutboxSender> slot_;  // set once
};

// Handles one text. A final segment ("t" "segment", isFinal true, string
// speaker, id and text) is stored for a kept call (with its speaker name
// when it carries one), classified, and a detected question or claim is
// sent back as an "event" message, a detected promise saved as an open task
// of a kept call, published and sent as a "promise" message. Then the text
// itself is published unchanged, whatever it holds. Save failures go to the
// launch log ("transcript segment was not saved: ...", "promise was not
// saved: ..."), detection failures to standard error ("detect: ...").
// Runs on the caller's thread (the session thread, or the call start once
// for its status message).
void handle_server_message(CallContext& context, std::string_view text);

// The check every stored final segment of the call `session_id` gets:
// classified (detect_segment, which writes a kept call's moment event), and a
// detected promise saved as an open task of a kept call. Answers the moment,
// or none when there is none or detection failed (written to standard error
// as "detect: ..."); a promise that cannot be saved goes to the launch log
// ("promise was not saved: ...") and is still answered.
std::optional<DetectedMoment> check_final_segment(Store& store, const std::string& session_id,
                                                  const FinalSegment& segment);

}  // namespace korvel
