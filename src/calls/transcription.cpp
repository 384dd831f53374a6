#include "calls/transcription.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/launch_log.h"
#include "calls/session_messages.h"
#include "capture/pcm.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kChunkBytes = kChunkSamples * 2;

// A chunk not yet in the program's queue, and when it reached this thread.
struct HeldChunk {
  AudioChunk chunk;
  Clock::time_point at;
};

// A side whose program runs. Audio that does not fit the program's queue is
// held here, oldest first, and goes to the queue as the program takes it:
// before the program has begun to read (what waited while the probe ran, and
// what came while the program started) a slow start is not falling behind;
// afterwards a block of audio that arrives at once is not either, as long as
// none of it waits longer than kFallBehindWait.
struct LocalSide {
  SideHelper helper;
  std::deque<HeldChunk> held;
  // When each chunk that the writer has not yet written came, oldest first.
  std::deque<Clock::time_point> queued_at;
  // The fewest chunks held since the program began to read; none before.
  std::optional<std::size_t> least_held;
  // The start-up backlog is gone: from now on audio waiting too long is
  // falling behind (waits counted from live_since at the earliest).
  bool live = false;
  Clock::time_point live_since;
};

// Who transcribes a side: nobody yet, the service, or its own program.
struct Undecided {};
struct ToService {};
using SideState = std::variant<Undecided, ToService, LocalSide>;

std::string pcm_bytes(const AudioChunk& chunk) {
  std::string bytes;
  bytes.reserve(chunk.samples.size() * 2);
  append_pcm16_le(bytes, chunk.samples);
  return bytes;
}

// When the oldest audio still waiting for the program came (in its queue,
// not yet written, or held); none when nothing waits.
std::optional<Clock::time_point> oldest_waiting(LocalSide& local) {
  const SideProgress& progress = *local.helper.progress;
  const std::uint64_t written = progress.written_bytes.load();  // first: it never passes what was given
  const std::uint64_t given = progress.given_bytes.load();
  const std::uint64_t unwritten = given > written ? (given - written + kChunkBytes - 1) / kChunkBytes : 0;
  while (local.queued_at.size() > unwritten) local.queued_at.pop_front();
  if (!local.queued_at.empty()) return local.queued_at.front();
  if (!local.held.empty()) return local.held.front().at;
  return std::nullopt;
}

// Moves held chunks into the program's queue, oldest first, as far as it
// takes them. Answers why the side must go to the service ("fell behind",
// "stopped"), or null while the program keeps up.
const char* feed(LocalSide& local, Clock::time_point now) {
  while (!local.held.empty()) {
    const SendResult sent = local.helper.give(pcm_bytes(local.held.front().chunk));
    if (sent == SendResult::kClosed) return "stopped";
    if (sent == SendResult::kFull) break;
    local.queued_at.push_back(local.held.front().at);
    local.held.pop_front();
  }
  const bool reading = local.helper.progress->reading.load();
  if (!local.live && local.held.empty() && reading) {
    local.live = true;
    local.live_since = now;
  }
  if (local.live) {
    // Judged by how long audio waits, not by how much of it the queue holds:
    // a sound server's block of seconds fills the queue at once.
    const auto oldest = oldest_waiting(local);
    return oldest && now - std::max(*oldest, local.live_since) > kFallBehindWait ? "fell behind" : nullptr;
  }
  if (local.held.empty()) return nullptr;
  if (!reading) return local.held.size() > kStartupBacklogLimit ? "fell behind" : nullptr;
  // Working off the start-up backlog: losing more than the queue's 2 s
  // again on its best point so far is falling behind live audio.
  local.least_held = std::min(local.least_held.value_or(local.held.size()), local.held.size());
  return local.held.size() > *local.least_held + kChunkQueueCapacity ? "fell behind" : nullptr;
}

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
    return speech_program_available(*program);
  }

  SideState& state_of(Speaker side) { return sides_[side == Speaker::kMe ? 0 : 1]; }

  // A side's first chunk: start its program, or send it to the service.
  void decide_side(Speaker side, SideState& state) {
    state = ToService{};
    if (!local_allowed_) return;
    auto program = in_.find_program();
    if (!program) return;
    auto helper = start_side_helper(*program, in_.session_id, side, in_.connected, in_.session, in_.device_lines);
    if (!helper) {
      // A missing pipe is a failed start without a line.
      if (!helper.error().message.empty()) {
        launch_log("stt: " + std::string(speaker_name(side)) + " helper did not start (" + helper.error().message +
                   "), that side goes to the cloud");
      }
      return;
    }
    state = LocalSide{std::move(*helper), {}, {}, std::nullopt, false, {}};
  }

  bool handle(AudioChunk& chunk) {
    const Speaker side = chunk.side;
    SideState& state = state_of(side);
    if (std::holds_alternative<Undecided>(state)) decide_side(side, state);
    auto* local = std::get_if<LocalSide>(&state);
    if (local == nullptr) return to_service(chunk);
    const auto now = Clock::now();
    local->held.push_back({std::move(chunk), now});
    const char* reason = feed(*local, now);
    if (reason == nullptr) return true;
    launch_log("stt: " + std::string(speaker_name(side)) + " helper " + reason + ", that side goes to the cloud");
    // The oldest chunk the program never got is the side's first for the service.
    std::deque<HeldChunk> unsent = std::move(local->held);
    stop_side_helper(std::move(local->helper));
    state = ToService{};
    for (const HeldChunk& c : unsent) {
      if (!to_service(c.chunk)) return false;
    }
    return true;
  }

  // False when the link has ended.
  bool to_service(const AudioChunk& chunk) {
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
      case SendResult::kSent:
        return true;
      case SendResult::kFull:
        if (++drops_ % 500 == 0) {
          launch_log("call audio dropped " + std::to_string(drops_) + " chunks because the service could not keep up");
        }
        return true;
      case SendResult::kClosed:
        return false;
    }
    return false;
  }

  void finish() {
    in_.capture.reset();
    for (SideState& state : sides_) {
      if (auto* local = std::get_if<LocalSide>(&state)) {
        (void)feed(*local, Clock::now());
        // What the queue cannot take yet follows as the program reads: the
        // end of the call is transcribed too.
        std::vector<std::string> tail;
        for (const HeldChunk& c : local->held) tail.push_back(pcm_bytes(c.chunk));
        stop_side_helper(std::move(local->helper), std::move(tail));
      }
      state = ToService{};
    }
    in_.session = nullptr;
    in_.device_lines.reset();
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
