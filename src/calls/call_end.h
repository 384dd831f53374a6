// The end of a call (goodbye to the service, the link stopped, the end time
// recorded) and the call-language setting with its two page commands.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "calls/device_lines.h"
#include "calls/live_link.h"
#include "calls/outbox.h"
#include "local/store.h"

namespace korvel {

class CommandTable;

inline constexpr std::chrono::milliseconds kByeDelay{1500};

// What the call end needs of a call; made by the call start when it opens
// the link.
struct CallEndContext {
  std::string session_id;
  OutboxSender session_outbox;
  SharedFlag stop;
  SharedFlag connected;
  StoreAccess store_access;  // where the call's end time is written
  // The final lines made on this computer, stored once the call has ended
  // and its speech programs are done; none when nothing keeps them.
  std::shared_ptr<DeviceLines> device_lines;
};

// Body of the detached call-end thread: waits `delay`, queues the bye and
// raises the stop flag, writes the session's ended_at, lowers the
// call-finishing flag and releases the context (which has the lines made on
// this computer stored, once the speech programs are done; this thread does
// not wait for them). A failed write (a full disk, a poisoned lock) is logged
// "call end was not saved: ..." and the pages are told on "panel" with an
// error message ({"t":"error","code":"call_end","message":...}, the message
// kCallEndNotSaved with the cause): the next start ends the call from its
// transcript.
void end_call(CallEndContext context, std::chrono::milliseconds delay = kByeDelay);

// The sentence the pages show when a call's end was not saved; {} is the cause.
inline constexpr const char* kCallEndNotSaved =
    "This call's end was not saved ({}). Korvel takes it from the transcript at its next start.";

// Puts {"t":"bye"} into the session outbox (dropped when the link has
// ended), then raises the stop flag.
void queue_bye(const OutboxSender& session_outbox, std::atomic<bool>& stop);

// Raises the stop flag, tells the device lines that the call has ended
// (they are stored now, or when the last speech program's reader ends) and
// drops the context (its sender: the session outbox closes when it was the
// last one).
void release_call_end(CallEndContext context);

// "other" when the call-language file holds exactly those five bytes, else
// "english" (a missing or unreadable file included).
std::string read_call_language();

// Stores "english" or "other" (exactly) and answers it; any other value
// fails with "A call language is english or other", a failed write with the
// write's error.
[[nodiscard]] Result<Json> set_call_language(std::string_view language);

// Registers call_language and set_call_language (both answered on the call).
[[nodiscard]] Status register_call_language_commands(CommandTable& table);

}  // namespace korvel
