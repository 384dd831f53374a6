// Voice input for the quick-ask panel: its two settings (on or off, and the
// voice of spoken answers), and a microphone capture outside calls whose
// audio reaches the pages as "voice-audio" events of up to five 20 ms chunks,
// then one "voice-ended".
//
// Settings live in the data directory: "voice-on" (an entry of that name
// means on, whatever it is) and "voice-name" ("male" exactly, else female).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/page_events.h"
#include "base/result.h"
#include "capture/capture_item.h"

namespace korvel {

// Publishes a page event to every page; a failure to publish is ignored.
using EmitToPages = std::function<void(const PageEvent& event, const Json& payload)>;

// True when the data-directory entry "voice-on" exists (any kind of entry).
bool voice_enabled();

// On: creates or truncates "voice-on" as an empty file (a write failure
// answers the system's error text). Off: removes it; a failure to remove is
// ignored. Answers `on`.
[[nodiscard]] Result<Json> set_voice(bool on);

// "male" when "voice-name" holds exactly those four bytes, else "female".
std::string voice_name();

// Writes "female" or "male" (compared exactly, no line end) and answers it;
// any other name answers "A voice is female or male" and writes nothing; a
// write failure answers the system's error text.
[[nodiscard]] Result<Json> set_voice_name(std::string_view name);

// Starts voice capture and answers null once the microphone runs (or already
// ran). Refuses, in this order: "Voice is off. Turn on Talk to Korvel in
// Settings."; "On a call, Ask Korvel answers in text." (a call runs or is
// finishing); the sentence of microphone_problem (no sound server, or no
// microphone); then "The microphone did not start: <why>" or "The
// microphone did not start." (no answer within 3 s). Every start past the
// checks ends, once its microphone has stopped, in exactly one "voice-ended".
// Blocking: holds the voice-capture lock for up to 3 s.
[[nodiscard]] Result<Json> voice_start(const EmitToPages& emit);

// Stops the running voice capture, if any; answers null.
Json voice_stop();

// The forwarder: relays the chunks of `voice` as "voice-audio" events (the
// Base64 of the little-endian 16-bit samples of five chunks, and of what is
// left when the channel closes), then emits "voice-ended" with null. Returns
// once the channel has closed.
void forward_voice_audio(const EmitToPages& emit, CaptureReceiver voice);

}  // namespace korvel
