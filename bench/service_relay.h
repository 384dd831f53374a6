// The service's side of a call for the benchmarks that run one without a
// link: the media outbox is drained as the link would send it, and the echo
// of every final segment is handed to the call as the link hands it on, until
// the session outbox closes. `on_final(segment)` runs after each final is
// handled (the segment's JSON object).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "calls/message_handler.h"
#include "calls/outbox.h"

namespace korvel::bench {

template <class OnFinal>
void relay_finals(OutboxReceiver session_rx, OutboxReceiver media_rx, CallContext& context, OnFinal on_final) {
  for (;;) {
    while (media_rx.try_recv()) {
    }
    auto text = session_rx.try_recv();
    if (!text) {
      if (session_rx.closed()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    auto j = parse_json(*text);
    if (!j || (*j)["segment"]["isFinal"] != true) continue;
    handle_server_message(context, *text);
    on_final((*j)["segment"]);
  }
}

}  // namespace korvel::bench
