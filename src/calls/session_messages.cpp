/*
 * Turns call data into the JSON texts of the live link and reads final transcript segments back
 * out of received texts. Each builder fills a Json object, names its type in "t" and lets
 * sorted_json write it; frames, segments, events and promises nest their content one level down
 * under their own key. In the other direction, read_final_segment yields the FinalSegment from
 * which event_message and promise_message take their text and time. The functions share no state,
 * so ids and sequence numbers are the caller's to keep.
 */
#include "calls/session_messages.h"

#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "capture/pcm.h"

namespace korvel {
namespace {

// A time as the handler reads it: a JSON integer in the signed 64-bit range;
// anything else (absent, a fraction, an exponent, a string, too large) is 0.
std::int64_t read_ms(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // is_number_integer is also true for unsigned values, so the second test leaves those to the
  // range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // 9223372036854775807 still fits and is kept; 9223372036854775808 becomes 0 instead of
    // wrapping to a negative time.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// False for a missing key as well as for a wrong type, so one call is enough before a member is
// read as a string.
bool is_string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

Json entity_object(const Entity& e) {
  return Json{{"end", e.end}, {"kind", entity_kind_name(e.kind)}, {"ref", e.ref}, {"start", e.start}, {"text", e.text}};
}

}  // namespace

std::string hello_message(std::string_view session_id, std::string_view token, bool keep) {
  return sorted_json(Json{{"keep", keep}, {"sessionId", session_id}, {"t", "hello"}, {"token", token}});
}

std::string bye_message() { return sorted_json(Json{{"t", "bye"}}); }

std::string audio_message(Speaker speaker, std::uint32_t seq, const std::vector<std::int16_t>& samples) {
  std::string bytes;
  // Two bytes per sample: 320 samples make 640 bytes, which Base64 encodes as 214 groups of four
  // characters, 856 in all.
  bytes.reserve(samples.size() * 2);
  append_pcm16_le(bytes, samples);
  return sorted_json(
      Json{{"pcm16", base64_encode(bytes)}, {"seq", seq}, {"speaker", speaker_name(speaker)}, {"t", "audio"}});
}

std::string frame_message(std::string_view session_id, const VideoFrame& frame) {
  // The session id goes inside the frame object, whereas the hello carries it at the top level.
  Json inner{{"atMs", frame.at_ms},     {"hash", frame.hash},
             {"height", frame.height},  {"jpegBase64", base64_encode(frame.jpeg)},
             {"sessionId", session_id}, {"width", frame.width}};
  return sorted_json(Json{{"frame", std::move(inner)}, {"t", "frame"}});
}

std::string segment_message(std::string_view id, std::string_view session_id, Speaker speaker, std::string_view text,
                            std::int64_t start_ms, std::int64_t end_ms, bool is_final) {
  Json inner{{"endMs", end_ms},
             {"id", id},
             {"isFinal", is_final},
             {"sessionId", session_id},
             {"speaker", speaker_name(speaker)},
             {"startMs", start_ms},
             {"text", text}};
  return sorted_json(Json{{"segment", std::move(inner)}, {"t", "segment"}});
}

// With session "s1", a side named "me" and counter 0 this gives "s1:me:device:0". Ids stay
// distinct only while the caller does not repeat a counter for the same session and side.
std::string device_segment_id(std::string_view session_id, Speaker speaker, std::uint64_t counter) {
  return std::string(session_id) + ":" + std::string(speaker_name(speaker)) + ":device:" + std::to_string(counter);
}

std::string event_message(std::string_view moment_id, std::string_view session_id, std::string_view kind,
                          const FinalSegment& segment, const std::vector<Entity>& entities) {
  // Starts as an explicit array so that a segment without entities sends [] and not null.
  Json list = Json::array();
  for (const auto& e : entities) list.push_back(entity_object(e));
  // The event is dated by the segment's end, not its start, and segmentId ties it back to the
  // segment it was found in.
  Json inner{{"atMs", segment.end_ms},  {"entities", std::move(list)}, {"id", moment_id},     {"kind", kind},
             {"segmentId", segment.id}, {"sessionId", session_id},     {"text", segment.text}};
  return sorted_json(Json{{"event", std::move(inner)}, {"t", "event"}});
}

std::string promise_message(std::string_view moment_id, std::string_view session_id, const FinalSegment& segment) {
  // Dated by the segment's end like an event, but with no segmentId: the promise carries the text
  // and not a link to its segment.
  Json inner{{"atMs", segment.end_ms},
             {"id", moment_id},
             {"sessionId", session_id},
             {"status", "open"},
             {"text", segment.text}};
  return sorted_json(Json{{"promise", std::move(inner)}, {"t", "promise"}});
}

std::optional<FinalSegment> read_final_segment(std::string_view text, Json* segment_object) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto t = parsed->find("t");
  if (t == parsed->end() || !t->is_string() || t->get<std::string>() != "segment") return std::nullopt;
  auto seg = parsed->find("segment");
  if (seg == parsed->end() || !seg->is_object()) return std::nullopt;
  auto is_final = seg->find("isFinal");
  // Only the boolean true passes; false, 1 and the string "true" all end here.
  if (is_final == seg->end() || !is_final->is_boolean() || !is_final->get<bool>()) return std::nullopt;
  // Has to come before the reads below: operator[] would insert a null for a missing key, and
  // get<std::string> throws on a value that is not a string.
  if (!is_string_member(*seg, "speaker") || !is_string_member(*seg, "id") || !is_string_member(*seg, "text")) {
    return std::nullopt;
  }
  FinalSegment out;
  out.id = (*seg)["id"].get<std::string>();
  // The comparison is exact, so "Me" or an empty string counts as the other side.
  out.speaker = (*seg)["speaker"].get<std::string>() == "me" ? Speaker::kMe : Speaker::kThem;
  out.text = (*seg)["text"].get<std::string>();
  // A bad time does not reject the segment, and nothing here checks that the end is not before the
  // start.
  out.start_ms = read_ms(*seg, "startMs");
  out.end_ms = read_ms(*seg, "endMs");
  // Copied because `seg` points into the local parse result. This is reached only after all tests
  // have passed, so the caller's object is left untouched when none is returned.
  if (segment_object != nullptr) *segment_object = *seg;
  return out;
}

}  // namespace korvel
