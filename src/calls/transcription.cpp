#include "calls/transcription.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "base/launch_log.h"
#include "calls/session_messages.h"
#include "capture/pcm.h"

namespace korvel {
namespace {

// Who transcribes a side: nobody yet, the service, or its own program.
struct Undecided {};
struct ToService {};
using SideState = std::variant<Undecided, ToService, SideHelper>;

class Transcription {
 public:
  explicit Transcription(TranscriptionInputs inputs) : in_(std::move(inputs)) {}

  void run() {
    local_allowed_ = decide_local();
    while (auto item = in_.capture.recv()) {
      if (in_.stop->load()) break;  // the item is dropped
      const bool go_on = std::visit([this](auto& x) { return handle(x); }, *item);
      if (!go_on) break;
    }
    finish();
  }

 private:
  // Whether sides may be transcribed here at all: English calls with a
  // program beside the executable that answers its check.
  bool decide_local() {
    const std::string language = in_.call_language ? in_.call_language() : "english";
    if (language != "english") return false;
    auto program = in_.find_program();
    if (!program) {
      launch_log("stt: no korvel-stt next to the app, calls are transcribed in the cloud");
      return false;
    }
    return probe_speech_program(*program);
  }

  SideState& state_of(Speaker side) { return sides_[side == Speaker::kMe ? 0 : 1]; }

  // A side's first chunk: start its program, or send it to the service.
  void decide_side(Speaker side, SideState& state) {
    state = ToService{};
    if (!local_allowed_) return;
    auto program = in_.find_program();
    if (!program) return;
    auto helper = start_side_helper(*program, in_.session_id, side, in_.connected, in_.session);
    if (!helper) {
      // A missing pipe is a failed start without a line.
      if (!helper.error().message.empty()) {
        launch_log("stt: " + std::string(speaker_name(side)) + " helper did not start (" + helper.error().message +
                   "), that side goes to the cloud");
      }
      return;
    }
    state = std::move(*helper);
  }

  bool handle(AudioChunk& chunk) {
    SideState& state = state_of(chunk.side);
    if (std::holds_alternative<Undecided>(state)) decide_side(chunk.side, state);
    if (auto* helper = std::get_if<SideHelper>(&state)) {
      std::string bytes;
      bytes.reserve(chunk.samples.size() * 2);
      append_pcm16_le(bytes, chunk.samples);
      const SendResult sent = helper->chunks.try_send(std::move(bytes));
      if (sent == SendResult::kSent) return true;
      launch_log("stt: " + std::string(speaker_name(chunk.side)) + " helper " +
                 (sent == SendResult::kFull ? "fell behind" : "stopped") + ", that side goes to the cloud");
      stop_side_helper(std::move(*helper));
      state = ToService{};  // this same chunk is the side's first for the service
    }
    if (!in_.connected->load()) {
      ++drops_;
      return true;
    }
    return queue_media(audio_message(chunk.side, chunk.seq, chunk.samples));
  }

  bool handle(VideoFrame& frame) {
    if (!in_.connected->load()) {
      ++drops_;
      return true;
    }
    return queue_media(frame_message(in_.session_id, frame));
  }

  // False when the link has ended.
  bool queue_media(std::string text) {
    switch (in_.media(std::move(text))) {
      case PutResult::kAccepted:
        return true;
      case PutResult::kFull:
        if (++drops_ % 500 == 0) {
          launch_log("call audio dropped " + std::to_string(drops_) + " chunks because the service could not keep up");
        }
        return true;
      case PutResult::kClosed:
        return false;
    }
    return false;
  }

  void finish() {
    in_.capture.reset();
    for (SideState& state : sides_) {
      if (auto* helper = std::get_if<SideHelper>(&state)) stop_side_helper(std::move(*helper));
      state = ToService{};
    }
    in_.session = nullptr;
    in_.media = nullptr;  // the media outbox closes: this was its only sender
  }

  TranscriptionInputs in_;
  bool local_allowed_ = false;
  std::array<SideState, 2> sides_;
  std::uint64_t drops_ = 0;  // media dropped, over both sides and frames
};

}  // namespace

void transcribe_call(TranscriptionInputs inputs) { Transcription(std::move(inputs)).run(); }

}  // namespace korvel
