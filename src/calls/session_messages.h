// The messages of the live session link, as the application builds and reads
// them. One message is one JSON object whose "t" names its type.
//
// Every message built here is compact JSON with the keys of every object in
// byte order (the hello: keep, sessionId, t, token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "capture/capture_item.h"
#include "local/event.h"
#include "local/example.h"

namespace korvel {

// A transcript segment as the message handler reads it from a final
// "segment" message of the service.
struct FinalSegment {
  std::string id;
  Speaker speaker = Speaker::kThem;  // "me" is me, any other string them
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool is_final = true;
};

// {"keep":..,"sessionId":..,"t":"hello","token":..}
std::string hello_message(std::string_view session_id, std::string_view token, bool keep);

// {"t":"bye"}
std::string bye_message();

// {"pcm16":..,"seq":..,"speaker":..,"t":"audio"}: the samples as 16-bit
// little-endian bytes in standard padded Base64 (320 samples: 856 characters).
std::string audio_message(Speaker speaker, std::uint32_t seq, const std::vector<std::int16_t>& samples);

// {"frame":{"atMs","hash","height","jpegBase64","sessionId","width"},"t":"frame"}
std::string frame_message(std::string_view session_id, const VideoFrame& frame);

// A segment made on the device: {"segment":{"endMs","id","isFinal",
// "sessionId","speaker","startMs","text"},"t":"segment"}; never a name.
std::string segment_message(std::string_view id, std::string_view session_id, Speaker speaker, std::string_view text,
                            std::int64_t start_ms, std::int64_t end_ms, bool is_final);

// The id of a segment made on the device: "<session>:<side>:device:<counter>".
std::string device_segment_id(std::string_view session_id, Speaker speaker, std::uint64_t counter);

// A detected question or claim: {"event":{"atMs","entities","id","kind",
// "segmentId","sessionId","text"},"t":"event"}; each entity {"end","kind",
// "ref","start","text"}.
std::string event_message(std::string_view moment_id, std::string_view session_id, std::string_view kind,
                          const FinalSegment& segment, const std::vector<Entity>& entities);

// A detected promise: {"promise":{"atMs","id","sessionId","status":"open",
// "text"},"t":"promise"} (no dueAt, no project).
std::string promise_message(std::string_view moment_id, std::string_view session_id, const FinalSegment& segment);

// The final segment a service text carries: the text parses as a JSON
// object whose "t" is "segment", whose "segment" is an object with "isFinal"
// exactly true and string "speaker", "id" and "text". startMs and endMs read
// as signed 64-bit integers written without fraction or exponent; anything
// else (absent, a string, 1500.0, out of range) reads 0. None otherwise.
// `segment_object` (when given) receives the message's "segment" object.
std::optional<FinalSegment> read_final_segment(std::string_view text, Json* segment_object = nullptr);

}  // namespace korvel
