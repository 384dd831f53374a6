/*
 * Turns captured sound, video frames and locally heard segments into the JSON texts of the live
 * link. Each function fills a fresh object, dumps it and keeps nothing between calls, so numbering
 * and sending are the caller's part.
 */
#include "calls/media_messages.h"

#include "base/base64.h"
#include "base/json.h"
#include "local/example.h"

namespace korvel {
std::string audio_message(const AudioChunk& chunk) {
  std::string bytes;
  // Two bytes per sample: 320 samples give 640 bytes, which Base64 then turns into 856 characters.
  bytes.reserve(chunk.samples.size() * 2);
  append_samples(bytes, chunk.samples);
  Json j = Json::object();
  j["pcm16"] = base64(bytes);
  j["seq"] = chunk.seq;
  j["speaker"] = std::string(speaker_name(chunk.side));
  j["t"] = "audio";
  return dump_json(j);
}

std::string frame_message(const std::string& session_id, const VideoFrame& frame) {
  Json inner = Json::object();
  inner["atMs"] = frame.at_ms;
  inner["hash"] = frame.hash;
  inner["height"] = frame.height;
  inner["jpegBase64"] = base64(frame.jpeg);
  inner["sessionId"] = session_id;
  inner["width"] = frame.width;
  Json j = Json::object();
  // Moved, because the Base64 picture inside can be large.
  j["frame"] = std::move(inner);
  j["t"] = "frame";
  return dump_json(j);
}

std::string segment_message(const DeviceSegment& segment) {
  Json inner = Json::object();
  inner["endMs"] = segment.end_ms;
  inner["id"] = segment.id;
  inner["isFinal"] = segment.final;
  inner["sessionId"] = segment.session_id;
  inner["speaker"] = std::string(speaker_name(segment.side));
  inner["startMs"] = segment.start_ms;
  inner["text"] = segment.text;
  Json j = Json::object();
  j["segment"] = std::move(inner);
  j["t"] = "segment";
  return dump_json(j);
}

}  // namespace korvel
