#include "capture/desktop_part/screen_stream.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "base/guarded.h"
#include "base/threads.h"
#include "capture/diagnostics.h"
#include "capture/desktop_part/meeting_follower.h"
#include "capture/desktop_part/microphone.h"
#include "capture/desktop_part/permissions.h"
#include "capture/recorder.h"
#include "capture/desktop_part/system_audio.h"
#include "capture/desktop_part/video_frames.h"
#include "capture/stream_recording.h"
#include "platform/desktop_part/audio_input.h"
#include "platform/desktop_part/screen_capture.h"

namespace korvel {

// The screen stream of a call: a thread reading the source at a fixed rate.
class ScreenStream {
 public:
  using Clock = StreamRecording::Clock;

  ScreenStream(std::unique_ptr<ScreenGrabber> grabber, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
               std::shared_ptr<VideoFrameHandler> handler)
      : grabber_(std::move(grabber)), width_(width), height_(height), fps_(fps), handler_(std::move(handler)) {}
  ~ScreenStream() { stop(); }

  void set_recording(std::shared_ptr<StreamRecording> recording) {
    std::lock_guard<std::mutex> l(recording_mu_);
    recording_ = std::move(recording);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Ends the stream thread, then finishes a recording still attached.
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (auto recording = take_recording()) recording->finish();
  }

  // Blanks (true) or restores the picture: the frames and the recording show
  // nothing of the source while hidden.
  Status set_hidden(bool hide) {
    hidden_.store(hide);
    return {};
  }

  // The recording while it is attached; none once taken.
  std::shared_ptr<StreamRecording> recording() {
    std::lock_guard<std::mutex> l(recording_mu_);
    return recording_;
  }

  // Detaches the recording from the stream (none when it was taken): the
  // stream goes on without recording.
  std::shared_ptr<StreamRecording> take_recording() {
    std::lock_guard<std::mutex> l(recording_mu_);
    return std::exchange(recording_, nullptr);
  }

  std::shared_ptr<std::atomic<bool>> sharing() const { return handler_->sharing; }

  std::unique_ptr<AudioInput> system_audio;  // the them side; none when the monitor could not be opened

 private:
  void run();

  std::unique_ptr<ScreenGrabber> grabber_;
  const std::uint32_t width_, height_, fps_;
  std::shared_ptr<VideoFrameHandler> handler_;
  std::atomic<bool> running_{true};
  std::atomic<bool> hidden_{false};
  std::thread thread_;

  std::mutex recording_mu_;                     // guards recording_
  std::shared_ptr<StreamRecording> recording_;  // until taken by the stop, a keep change or the end
};

void ScreenStream::run() {
  const auto start = Clock::now();
  const auto interval = std::chrono::microseconds(1000000 / fps_);
  auto next = start;
  BgraImage native, scaled;
  bool failing = false;
  while (running_.load()) {
    const auto captured = Clock::now();
    if (hidden_.load()) {
      scaled.width = width_;
      scaled.height = height_;
      scaled.stride = 4ull * width_;
      scaled.pixels.assign(scaled.stride * height_, 0);
    } else if (Status st = grabber_->grab(native); st) {
      failing = false;
      scale_bgra(native, width_, height_, scaled);
    } else if (!failing) {
      failing = true;  // written once per outage; the last picture goes on being recorded
      capture_diagnostic(fmt::format("capture: {}", st.error().message));
    }
    if (!scaled.pixels.empty()) {
      on_video_frame(*handler_, scaled.pixels.data(), scaled.pixels.size(), scaled.width, scaled.height, scaled.stride);
      std::shared_ptr<StreamRecording> recording;
      {
        std::lock_guard<std::mutex> l(recording_mu_);
        recording = recording_;
      }
      if (recording) recording->record(scaled.pixels, captured);
    }
    next += interval;
    const auto now = Clock::now();
    if (next < now) next = now;  // a slow grab does not make the stream race to catch up
    std::this_thread::sleep_until(next);
  }
}

namespace {

constexpr const char* kNoSource = "Choose a window, screen, or app before starting this call.";
constexpr const char* kCannotHear =
    "Korvel cannot hear either side. Check call permissions and your audio devices, then try again.";

// Opens the source and starts its stream, with the recording when asked.
// Tells `lost`, and on the microphone's loss ends the microphone's input of
// the recording of the stream in `recorded` (once it is there), on a thread
// of its own: the sound server's thread that reports must not wait.
LossReporter ends_recorded_microphone(LossReporter lost,
                                      std::shared_ptr<Guarded<std::weak_ptr<ScreenStream>>> recorded) {
  return [lost = std::move(lost), recorded = std::move(recorded)](const CaptureLoss& loss) {
    if (lost) lost(loss);
    if (loss.kind != CaptureLoss::kMicrophone) return;
    auto stream = recorded->lock_anyway()->lock();
    if (!stream) return;  // not yet started, or already gone
    spawn_detached("recorded microphone end", [stream] {
      if (auto recording = stream->recording()) recording->end_microphone();
    });
  };
}

Result<std::shared_ptr<ScreenStream>> start_screen_stream(bool share, const ChosenSource& source,
                                                          const std::optional<std::filesystem::path>& recording,
                                                          bool microphone_on, const CaptureSender& sender,
                                                          const std::shared_ptr<CaptureStats>& stats,
                                                          const LossReporter& lost) {
  const auto [width, height] = stream_output_size(source.width, source.height, recording.has_value());
  capture_diagnostic(fmt::format("capture: selected {} at {}x{}", source.kind, width, height));
  auto grabber = open_screen_grabber(source.target);
  if (!grabber) return fail(grabber.error().message);
  auto handler = std::make_shared<VideoFrameHandler>();
  handler->sender = sender;
  handler->tab_title = source.tab_title;
  handler->window_id = source.window_id;
  handler->sharing = std::make_shared<std::atomic<bool>>(share);
  const std::uint32_t fps = recording ? 24 : 5;
  auto stream = std::make_shared<ScreenStream>(std::move(*grabber), width, height, fps, handler);
  // The them side: a missing monitor leaves the call with video and the
  // microphone.
  if (auto audio = start_system_audio(sender, stats, lost); audio) {
    stream->system_audio = std::move(*audio);
  } else {
    capture_diagnostic(fmt::format("capture: system audio could not start: {}", audio.error().message));
  }
  if (recording) {
    RecorderOptions options{*recording, width, height, fps, stream->system_audio != nullptr, microphone_on};
    // A sound server that cannot be asked leaves the end to the interrupt.
    options.end_sound_streams = [](int pid) { (void)end_recordings_of_process(pid); };
    options.end_sound_stream = [](int pid, std::string_view name) { (void)end_recordings_of_process(pid, name); };
    auto recorder = VideoRecorder::start(options);
    if (!recorder) return fail(recorder.error().message);
    stream->set_recording(std::make_shared<StreamRecording>(std::move(*recorder), width, height));
  }
  stream->start();
  return stream;
}

}  // namespace

CaptureStreams::CaptureStreams() = default;
CaptureStreams::CaptureStreams(CaptureStreams&&) noexcept = default;
CaptureStreams& CaptureStreams::operator=(CaptureStreams&& other) noexcept {
  if (this != &other) {
    stop_capture_streams(*this);
    screen = std::move(other.screen);
    has_screen_stream = other.has_screen_stream;
    microphone_stop = std::move(other.microphone_stop);
    stop_flag = std::move(other.stop_flag);
    follower = std::move(other.follower);
    stats = std::move(other.stats);
    queue = std::move(other.queue);
    stopped = other.stopped;
    other.stopped = true;
  }
  return *this;
}
CaptureStreams::~CaptureStreams() { stop_capture_streams(*this); }

std::pair<std::uint32_t, std::uint32_t> stream_output_size(std::uint32_t width, std::uint32_t height, bool recording) {
  const float limit = recording ? 1920.0f : 1280.0f;
  const float longer = static_cast<float>(std::max({width, height, 1u}));
  const float scale = std::min(limit / longer, 1.0f);
  auto side = [scale](std::uint32_t v) {
    std::uint32_t out = static_cast<std::uint32_t>(static_cast<float>(v) * scale);
    out = std::max(out, 2u);
    return out & ~1u;
  };
  return {side(width), side(height)};
}

Result<CaptureStreams> start_capture_streams(bool share, std::optional<ChosenSource> source,
                                             std::optional<std::filesystem::path> recording, bool microphone_only,
                                             LossReporter lost) {
  if (!microphone_only && !source) return fail(kNoSource);
  CaptureStreams streams;
  auto [sender, receiver] = make_channel<CaptureItem>();
  streams.queue = std::move(receiver);
  streams.stats = std::make_shared<CaptureStats>();
  streams.stop_flag = std::make_shared<std::atomic<bool>>(false);
  // A recorded call's file must not take the speakers for the lost
  // microphone: its microphone input ends with the call's.
  auto recorded = std::make_shared<Guarded<std::weak_ptr<ScreenStream>>>();
  LossReporter microphone_lost = lost;
  if (recording) microphone_lost = ends_recorded_microphone(lost, recorded);
  if (microphone_state() == PermissionState::kGranted) {
    streams.microphone_stop = start_microphone_and_wait(sender, streams.stats, microphone_lost);
  }
  const bool microphone_on = streams.microphone_stop.has_value();
  if (microphone_only && !microphone_on) return fail(kCannotHear);
  std::optional<FollowerContext> follower;
  if (!microphone_only) {
    auto stream = start_screen_stream(share, *source, recording, microphone_on, sender, streams.stats, lost);
    if (!stream) {
      capture_diagnostic(fmt::format("capture: selected source could not start: {}", stream.error().message));
      return fail(stream.error().message);  // dropping the streams stops the microphone
    }
    streams.screen = std::move(*stream);
    *recorded->lock_anyway() = streams.screen;
    streams.has_screen_stream = true;
    screen_stream_started().store(true);
    if (recording && source->window_id && source->tab_title) {
      std::shared_ptr<ScreenStream> held = streams.screen;
      follower =
          FollowerContext{*source->tab_title, *source->window_id, [held](bool hide) { return held->set_hidden(hide); }};
    }
  }
  streams.follower =
      std::thread(follow_meeting_tab, streams.stop_flag, streams.stats, std::move(follower), std::chrono::seconds(1));
  return streams;
}

void stop_capture_streams(CaptureStreams& streams) {
  if (streams.stopped || !streams.stop_flag) return;
  streams.stopped = true;
  streams.stop_flag->store(true);
  streams.microphone_stop.reset();
  if (streams.screen) {
    // The file ends at the stop; ffmpeg finishes it on a thread of its own
    // (the sound it has yet to read can be seconds behind the picture), so
    // the stop does not wait for it.
    std::shared_ptr<StreamRecording> recording = streams.screen->take_recording();
    if (recording) recording->close();
    streams.screen->stop();
    streams.screen->system_audio.reset();
    if (recording) finish_recording_in_background(std::move(recording));
  }
  // The follower sees the flag within 50 ms of its wait; by now it has.
  if (streams.follower.joinable()) streams.follower.join();
  capture_diagnostic(fmt::format("capture: stopped after me {} chunks, them {} chunks", streams.stats->me_chunks.load(),
                                 streams.stats->them_chunks.load()));
  streams.screen.reset();
}

void finalize_recording(CaptureStreams& streams) {
  if (!streams.screen) return;
  if (auto recording = streams.screen->take_recording()) recording->finish();
}

void discard_recording(ScreenStream& screen) {
  if (auto recording = screen.take_recording()) recording->discard();
}

void set_stream_sharing(CaptureStreams& streams, bool on) {
  if (streams.screen) streams.screen->sharing()->store(on);
}

}  // namespace korvel
