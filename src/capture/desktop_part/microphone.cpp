/*
 * Runs microphone capture as a blocking loop on its own thread, while the audio layer's callbacks
 * push samples into one converter that lasts for the whole run. A starter creates a stop and a
 * ready channel, hands the far ends to the thread and waits for one ready message. The loop then
 * sleeps on the stop channel and, between waits, checks a flag that the error callback raises.
 * When the flag is up it opens a new stream over the same converter, so a loss does not end the
 * run.
 */
#include "capture/desktop_part/microphone.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "capture/diagnostics.h"
#include "capture/side_converter.h"
#include "platform/desktop_part/audio_input.h"

namespace korvel {
namespace {

// The callbacks that feed the me converter, which outlives its streams (a
// lost microphone taken back feeds the same one); `gone` is raised when the
// stream fails.
AudioCallbacks converter_callbacks(std::shared_ptr<SideConverter> shared, std::uint16_t channels, LossReporter lost,
                                   std::shared_ptr<std::atomic<bool>> gone) {
  AudioCallbacks callbacks;
  // The channel count is fixed into the callbacks, so a stream opened with another configuration
  // needs a new set.
  callbacks.on_f32 = [shared, channels](std::span<const float> samples) {
    feed_audio_converter(*shared, samples, channels);
  };
  // The scratch buffer lives in the callback and keeps its capacity, so once it has grown to the
  // largest buffer, further ones need no allocation.
  callbacks.on_i16 = [shared, channels, scratch = std::vector<float>()](std::span<const std::int16_t> samples) mutable {
    scratch.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) scratch[i] = i16_sample_to_f32(samples[i]);
    feed_audio_converter(*shared, scratch, channels);
  };
  callbacks.on_error = [stats = shared->stats, lost = std::move(lost), gone](StreamLoss loss, const std::string& text) {
    capture_diagnostic("capture: microphone stream: " + text);
    stats->me_level.store(0, std::memory_order_relaxed);  // no longer heard: no level
    if (lost) lost({loss == StreamLoss::kServerGone ? CaptureLoss::kSoundServer : CaptureLoss::kMicrophone, text});
    // Raised last: the loop replaces the stream only after seeing this flag, so the loss is
    // reported before any kMicrophoneBack.
    gone->store(true);
  };
  return callbacks;
}

std::string running_line(const char* what, const AudioInputConfig& config) {
  return fmt::format("capture: microphone {} {} Hz, {} ch, {}, resampled to {} Hz mono", what, config.rate,
                     config.channels, sample_format_name(config.format), kChunkRate);
}

// One running microphone stream over the call's converter.
struct MicrophoneStream {
  std::unique_ptr<AudioInput> input;
  // Shared with the error callback, so both see the same flag even after this record is moved.
  // Each stream has its own, so a late error from an old stream cannot mark its successor as lost.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

Result<MicrophoneStream> open_stream(const std::shared_ptr<SideConverter>& converter, const AudioInputConfig& config,
                                     const LossReporter& lost) {
  MicrophoneStream stream;
  auto input = start_audio_input(AudioEndpoint::kMicrophone, config,
                                 converter_callbacks(converter, config.channels, lost, stream.gone));
  if (!input) return std::unexpected(input.error());
  stream.input = std::move(*input);
  return stream;
}

// After a loss: the microphone there is now, at its own rate, continuing the
// chunk numbering; none while there is none. The old stream is gone first,
// so no callback feeds the converter while it changes.
std::optional<MicrophoneStream> take_back(MicrophoneStream& old, const std::shared_ptr<SideConverter>& converter,
                                          const LossReporter& lost) {
  // Asked before anything is changed: without a microphone the old stream and the converter stay
  // as they are.
  auto config = default_microphone_config();
  if (!config) return std::nullopt;  // none yet: looked for again later
  old.input.reset();
  // Input samples per output sample: 48000 Hz to 16000 Hz gives 3.0, 44100 Hz gives 2.75625. The
  // old step would play the new device at the wrong speed.
  converter->step = static_cast<double>(config->rate) / static_cast<double>(kChunkRate);
  converter->pos = 0.0;
  auto stream = open_stream(converter, *config, lost);
  // The old record keeps its raised flag, so the next pass of the loop tries again.
  if (!stream) return std::nullopt;  // it went again meanwhile
  capture_diagnostic(running_line("taken back at", *config));
  if (lost) lost({CaptureLoss::kMicrophoneBack, ""});
  return std::move(*stream);
}

Status run_microphone(CaptureSender chunks, StopReceiver stop, std::shared_ptr<CaptureStats> stats, ReadySender ready,
                      bool log_failure, LossReporter lost) {
  // `ready` is copied, not moved, because the failure branch still sends on it after the call
  // returns.
  Status outcome = open_microphone(std::move(chunks), std::move(stop), std::move(stats), ready, std::move(lost));
  if (!outcome) {
    ready.send(fail(outcome.error().message));  // the starter may have gone: fine
    if (log_failure) capture_diagnostic("capture: microphone: " + outcome.error().message);
  }
  return outcome;
}

}  // namespace

Status open_microphone(CaptureSender chunks, StopReceiver stop, std::shared_ptr<CaptureStats> stats, ReadySender ready,
                       LossReporter lost) {
  auto config = default_microphone_config();
  if (!config) return std::unexpected(config.error());
  auto converter = std::make_shared<SideConverter>(new_side_converter(Speaker::kMe, std::move(chunks), config->rate));
  // Must be set before the stream opens: the error callback takes its own copy of this pointer
  // when it is built.
  converter->stats = std::move(stats);
  auto stream = open_stream(converter, *config, lost);
  if (!stream) return std::unexpected(stream.error());
  ready.send(Status{});  // a starter that gave up is fine
  ready.reset();
  capture_diagnostic(running_line("at", *config));
  for (;;) {
    std::optional<std::monostate> stopped;
    // This wait is also the loop's timer. A stop wakes it at once, while a loss 0.2 s into a wait
    // is acted on about 0.8 s later.
    if (stop.recv_until(std::chrono::steady_clock::now() + kMicrophoneLookAgain, stopped) != RecvStatus::kTimedOut) {
      break;  // a stop message, or every stop sender gone
    }
    if (!stream->gone->load()) continue;
    // The assignment also brings in the new stream's lowered flag, which ends the retries.
    if (auto back = take_back(*stream, converter, lost)) *stream = std::move(*back);
  }
  stream->input.reset();
  return {};
}

void start_call_microphone(CaptureSender chunks, StopReceiver stop, std::shared_ptr<CaptureStats> stats,
                           ReadySender ready, LossReporter lost) {
  (void)run_microphone(std::move(chunks), std::move(stop), std::move(stats), std::move(ready), true, std::move(lost));
}

void start_voice_microphone(CaptureSender chunks, StopReceiver stop, ReadySender ready) {
  (void)run_microphone(std::move(chunks), std::move(stop), std::make_shared<CaptureStats>(), std::move(ready), false,
                       {});
}

ReadyOutcome await_microphone(ReadyReceiver& ready, std::chrono::steady_clock::duration limit) {
  std::optional<Status> answer;
  switch (ready.recv_until(std::chrono::steady_clock::now() + limit, answer)) {
    case RecvStatus::kTimedOut:
      return {ReadyOutcome::kTimedOut, "timed out waiting on channel"};
    case RecvStatus::kClosed:
      return {ReadyOutcome::kEnded, "channel is empty and sending half is closed"};
    case RecvStatus::kItem:
      break;
  }
  // Tests the received Status, not whether a message came: the other outcomes have already
  // returned.
  if (*answer) return {ReadyOutcome::kReady, ""};
  return {ReadyOutcome::kFailed, answer->error().message};
}

std::optional<StopSender> start_microphone_and_wait(CaptureSender chunks, std::shared_ptr<CaptureStats> stats,
                                                    LossReporter lost) {
  auto [stop_tx, stop_rx] = make_channel<std::monostate>();
  auto [ready_tx, ready_rx] = make_channel<Status>();
  // std::function needs a copyable body: the move-only ends ride in a shared record.
  struct Ends {
    CaptureSender chunks;
    StopReceiver stop;
    std::shared_ptr<CaptureStats> stats;
    ReadySender ready;
    LossReporter lost;
  };
  auto ends = std::make_shared<Ends>(
      Ends{std::move(chunks), std::move(stop_rx), std::move(stats), std::move(ready_tx), std::move(lost)});
  spawn_detached("microphone", [ends] {
    // Moved out of the record so that the thread body, not the closure, decides when each end is
    // released.
    start_call_microphone(std::move(ends->chunks), std::move(ends->stop), std::move(ends->stats),
                          std::move(ends->ready), std::move(ends->lost));
  });
  // With the 3 s limit, a microphone that opens after 4 s finds its stop channel closed at its
  // first wait and leaves the loop.
  const ReadyOutcome outcome = await_microphone(ready_rx);
  // The explicit move is needed because a structured binding is not moved implicitly on return.
  if (outcome.kind == ReadyOutcome::kReady) return std::move(stop_tx);
  if (outcome.kind == ReadyOutcome::kFailed) {
    capture_diagnostic("capture: microphone could not start: " + outcome.text);
  } else {
    capture_diagnostic("capture: microphone did not become ready: " + outcome.text);
  }
  return std::nullopt;  // dropping stop_tx stops a microphone that comes up late
}

}  // namespace korvel
