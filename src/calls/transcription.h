// The transcription thread of a call: drains the capture queue and decides,
// per side, whether the speech program on this computer transcribes it (its
// results become "segment" texts on the session outbox) or the service does
// ("audio" texts on the media outbox). Screen frames always go to the
// service as "frame" texts. A side falls back to the service for the rest of
// the call as soon as its program cannot start, falls behind or stops.
// Falling behind is measured against live audio once the program reads: the
// audio that gathered while the probe ran and the program started is held
// for it (up to kStartupBacklogLimit chunks while it has read nothing) and
// does not count, as long as the program works it off without losing more
// than the queue's 2 s on its best point; after that, audio that waited
// more than kFallBehindWait (2 s) for the program is falling behind. A
// block of audio arriving at once (a sound server may hand out seconds of
// it together) may overfill the queue: the rest is held, and counts only by
// how long it waits.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "calls/call_outboxes.h"
#include "calls/speech_program.h"
#include "capture/capture_item.h"

namespace korvel {

// What the call start hands the transcription thread; the thread owns it.
struct TranscriptionInputs {
  std::string session_id;
  CaptureReceiver capture;  // the call's capture queue; this thread is its only reader
  MediaSink media;          // the only sending end of the media outbox
  SessionSink session;      // a sending end of the session outbox (copied for each side's reader)
  std::shared_ptr<const std::atomic<bool>> connected;  // the link's, read only
  std::shared_ptr<const std::atomic<bool>> stop;       // the call's, read only
  // Where korvel-stt is; tests put a stand-in here.
  SpeechProgramFinder find_program = find_stt_helper;
  // The call language ("english" or "other"), read once at the start.
  std::function<std::string()> call_language;
  // Where each side's reader keeps its final lines for the call's end; none
  // keeps nothing.
  std::shared_ptr<DeviceLines> device_lines;
};

// Body of the transcription thread. Runs until the capture queue closes, an
// item arrives after the stop flag went up, or the media outbox reports the
// link ended; then stops each side's program (which is given the rest of its
// side's audio and time to work through it, see stop_side_helper), drops
// both outbox ends (the media outbox closes) and returns. Blocks only on the capture queue and,
// once at the start, on the availability probe (up to 4 s). Lines go to the
// launch log ("stt: ...", and "call audio dropped N chunks because the
// service could not keep up" when a full media outbox brings the drop count
// to a multiple of 500).
void transcribe_call(TranscriptionInputs inputs);

}  // namespace korvel
