// The live session link: one websocket connection per call to the service's
// "/session" endpoint, kept up for as long as the call lasts.
//
// The link writes every text of its two outboxes as one text frame, hands
// every text frame the service sends to `on_text`, and redials 2 seconds
// after a failed dial or a lost connection, opening every connection after
// the first with a fresh hello. Each pass of its serving loop handles one
// source, tested in this fixed order: the session outbox, the socket, the
// media outbox. It never interprets what it sends or receives.
//
// It ends when the stop flag is raised or the session outbox is closed; both
// outbox receivers are then dropped, so later puts answer kClosed. The stop
// is seen at the loop top, after each handled source, while idle, during the
// redial wait and during a dial; once it is seen while connected, what the
// session outbox still holds (the call end's bye and what came before it)
// is written, and a write still blocked a second after the stop is given up.
// The media outbox is never flushed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calls/outbox.h"

namespace korvel {

// A flag shared between a call's threads (the stop flag, the connected flag).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr std::chrono::milliseconds kRedialDelay{2000};
// Connect, TLS and websocket handshakes together give up after this long.
inline constexpr std::chrono::milliseconds kDialTimeout{12000};

struct LinkInputs {
  std::string address;     // ws:// or wss:// URL of the endpoint
  std::string session_id;  // only for the redial hello
  bool keep = true;        // the call's keep at its start; only for the redial hello
  OutboxReceiver session_outbox;
  OutboxReceiver media_outbox;
  // Every text frame from the service, on the link's thread; the link waits
  // for it to return. Normally handle_server_message with the call context.
  std::function<void(std::string text)> on_text;
  SharedFlag stop;       // raised by the call end; only read here
  SharedFlag connected;  // written only by the link
  // The access token for each redial hello; none sends "". Default: the
  // process-wide token keeper's fresh_access_token.
  std::function<std::optional<std::string>()> access_token;
  // Where the "session: " lines go. Default: standard error.
  std::function<void(std::string_view line)> log;
  std::chrono::milliseconds redial_delay = kRedialDelay;
  std::chrono::milliseconds dial_timeout = kDialTimeout;
};

// The endpoint address for a service base address: the scheme "http://"
// becomes "ws://" and "https://" becomes "wss://" (letter case of the scheme
// ignored), the rest is kept as it stands, and "/session" is appended. Any
// other scheme is kept as it is (the dial then fails and is retried).
std::string session_address(std::string_view base_url);

// The link's inputs for a new call before its thread starts: the address of
// service_base_url(), new outboxes, new flags, the default token source and
// log. `session` and `media` receive the senders; the caller queues the start
// hello on `session` before it starts the link.
struct NewLink {
  LinkInputs inputs;
  OutboxSender session;
  OutboxSender media;
};
NewLink new_link(std::string session_id, bool keep, std::function<void(std::string text)> on_text);

// Body of the session thread: runs the link to its end on this thread, then
// drops the inputs. Never throws.
void run_session_link(LinkInputs inputs);

// Starts run_session_link on a detached thread (the session thread).
void start_session_link(LinkInputs inputs);

}  // namespace korvel
