// The texts that the transcription of a call sends on the live link: "audio"
// and "frame" for the service to transcribe and read, "segment" for what the
// speech program heard. Compact JSON, keys in byte order.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_item.h"

namespace korvel {

// {"pcm16":<Base64 of the 640 little-endian bytes>,"seq":..,"speaker":"me"|"them","t":"audio"}
std::string audio_message(const AudioChunk& chunk);

// {"frame":{"atMs","hash","height","jpegBase64","sessionId","width"},"t":"frame"}
std::string frame_message(const std::string& session_id, const VideoFrame& frame);

// A segment heard on the device.
struct DeviceSegment {
  std::string id;
  std::string session_id;
  Speaker side = Speaker::kMe;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool final = false;
};

// {"segment":{"endMs","id","isFinal","sessionId","speaker","startMs","text"},"t":"segment"}
std::string segment_message(const DeviceSegment& segment);

}  // namespace korvel
