// The two outboxes of a call's live link: channels of JSON texts with many
// producers and one consumer, the link, which hears of each text through the
// channel's waker.
//
// The session outbox is unbounded; the media outbox holds at most
// kMediaOutboxCapacity texts and refuses what does not fit (the producer
// drops and counts it).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/channel.h"

namespace korvel {

inline constexpr std::size_t kMediaOutboxCapacity = 512;

using OutboxSender = Sender<std::string>;
using OutboxReceiver = Receiver<std::string>;

inline std::pair<OutboxSender, OutboxReceiver> make_session_outbox() { return make_channel<std::string>(0); }
inline std::pair<OutboxSender, OutboxReceiver> make_media_outbox() {
  return make_channel<std::string>(kMediaOutboxCapacity);
}

}  // namespace korvel
