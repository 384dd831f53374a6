// The end of a call (goodbye to the service, the link stopped, the end time
// recorded) and the call-language setting with its two page commands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "calls/device_lines.h"
#include "calls/live_link.h"
#include "calls/outbox.h"
#include "calls/speech_program.h"
#include "local/store.h"

namespace korvel {

class CommandTable;

inline constexpr std::chrono::milliseconds kByeDelay{1500};

// How long the call end waits, after its goodbye, for the speech programs'
// last lines: as long as a stopped program may take to end (see reap_wait),
// and a second for its reader to finish.
inline constexpr std::chrono::milliseconds kLastLinesWait = kReapAfter + kLongestCatchUp + std::chrono::seconds(1);

// What the call end needs of a call; made by the call start when it opens
// the link.
struct CallEndContext {
  std::string session_id;
  OutboxSender session_outbox;
  SharedFlag stop;
  SharedFlag connected;
  StoreAccess store_access;  // where the call's end time is written
  // The final lines made on this computer, stored before the call's end
  // time once its speech programs are done; none when nothing keeps them.
  std::shared_ptr<DeviceLines> device_lines;
};

// Body of the detached call-end thread: waits `delay`, queues the bye and
// raises the stop flag, waits for the speech programs' last lines (at most
// kLastLinesWait) and stores them with their moment and promise check, then
// writes the session's ended_at, so a page that sees the end time sees every
// line; then lowers the call-finishing flag and releases the context. A
// failed write (a full disk, a poisoned lock) is logged "call end was not
// saved: ..." and the pages are told on "panel" with an error message
// ({"t":"error","code":"call_end","message":...}, the message
// kCallEndNotSaved with the cause): the next start ends the call from its
// transcript.
void end_call(CallEndContext context, std::chrono::milliseconds delay = kByeDelay);

// Runs end_call on a detached thread of its own, counted among the call ends
// under way (finish_call_ends) from before this returns until it is done.
void start_call_end(CallEndContext context);

// The sentence the pages show when a call's end was not saved; {} is the cause.
inline constexpr const char* kCallEndNotSaved =
    "This call's end was not saved ({}). Korvel takes it from the transcript at its next start.";

// Before the process ends (a quit, a logout): runs `stop_running_call` (the
// call start's capture_stop, which starts the running call's end), then
// waits until every call end under way (start_call_end) has stored its lines
// and end time, at most `limit`. Answers whether they all finished.
bool finish_call_ends(const std::function<void()>& stop_running_call,
                      std::chrono::milliseconds limit = kByeDelay + kLastLinesWait + std::chrono::seconds(2));

// Puts {"t":"bye"} into the session outbox (dropped when the link has
// ended), then raises the stop flag.
void queue_bye(const OutboxSender& session_outbox, std::atomic<bool>& stop);

// Raises the stop flag, tells the device lines that the call has ended
// without waiting for them (they are stored now, or when the last speech
// program's reader ends) and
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
