// The microphone: a thread that opens the default input device, feeds every
// delivered buffer into a me-side converter and keeps the stream running
// until it is told to stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "capture/capture_item.h"
#include "capture/capture_streams.h"
#include "base/channel.h"

namespace korvel {

// One message from the microphone thread: success once the stream runs, or
// the failure text.
using ReadySender = Sender<Status>;
using ReadyReceiver = Receiver<Status>;

// How often a lost microphone is looked for again.
inline constexpr auto kMicrophoneLookAgain = std::chrono::seconds(1);

// How long a starter waits for the microphone to report.
inline constexpr auto kMicrophoneReadyWait = std::chrono::seconds(3);

// Opens the microphone, sends success on `ready` (a missing receiver is
// fine), writes "capture: microphone at <rate> Hz, <ch> ch, <f32|i16>,
// resampled to 16000 Hz mono" to standard error, and runs until a stop
// message arrives or every stop sender is gone; then stops the stream
// (releasing the converter and its chunk sender) and answers success. Fails
// at once with "no microphone" or the audio layer's error when the device
// cannot be opened; nothing is sent on `ready` then. Runs on the calling
// thread.
// A stream that fails while it runs (the device gone, the sound server
// gone) writes "capture: microphone stream: <reason>", sets the me level to 0
// and tells `lost` (may be empty). Until its stop the thread then looks for a
// microphone every kMicrophoneLookAgain (the lost one plugged back in, or a
// new default source that is not a monitor) and takes it: its chunks go on
// in the same numbering, "capture: microphone taken back at ..." is written
// and `lost` is told kMicrophoneBack.
[[nodiscard]] Status open_microphone(CaptureSender chunks, StopReceiver stop, std::shared_ptr<CaptureStats> stats,
                                     ReadySender ready, LossReporter lost = {});

// Thread body for a call: open_microphone with the call's stats; a failure
// is sent as text on `ready` and written as "capture: microphone: <text>".
void start_call_microphone(CaptureSender chunks, StopReceiver stop, std::shared_ptr<CaptureStats> stats,
                           ReadySender ready, LossReporter lost = {});

// Thread body for voice input: as start_call_microphone with a fresh
// private CaptureStats (so no echo gate applies) and no log line.
void start_voice_microphone(CaptureSender chunks, StopReceiver stop, ReadySender ready);

// What a starter saw while waiting for the ready message.
struct ReadyOutcome {
  enum Kind { kReady, kFailed, kTimedOut, kEnded } kind = kReady;
  std::string text;  // kFailed: the failure text; kTimedOut/kEnded: the waiting error's text
};

// Waits on `ready` until `limit` has passed (steady clock).
ReadyOutcome await_microphone(ReadyReceiver& ready, std::chrono::steady_clock::duration limit = kMicrophoneReadyWait);

// The microphone of a call as the stream start runs it: starts
// start_call_microphone on a detached thread and waits for it. Answers the
// stop sender once it runs; otherwise writes "capture: microphone could not
// start: <text>" or "capture: microphone did not become ready: <text>" to
// standard error and answers none (a late microphone then stops at once).
// `lost` is told when the running microphone is lost.
std::optional<StopSender> start_microphone_and_wait(CaptureSender chunks, std::shared_ptr<CaptureStats> stats,
                                                    LossReporter lost = {});

}  // namespace korvel
