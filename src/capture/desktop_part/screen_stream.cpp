#include "capture/screen_stream.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "capture/diagnostics.h"
#include "capture/desktop_part/meeting_follower.h"
#include "capture/desktop_part/permissions.h"
#include "capture/recorder.h"
#include "capture/desktop_part/system_audio.h"
#include "capture/desktop_part/video_frames.h"
#include "platform/desktop_part/audio_input.h"
#include "platform/screen_capture.h"

namespace korvel {

// The screen stream of a call: a thread reading the source at a fixed rate.
class ScreenStream {
 public:
  using Clock = VideoRecorder::Clock;

  ScreenStream(std::unique_ptr<ScreenGrabber> grabber, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
               std::shared_ptr<VideoFrameHandler> handler)
      : grabber_(std::move(grabber)), width_(width), height_(height), fps_(fps), handler_(std::move(handler)) {}
  ~ScreenStream() { stop(); }

  void set_recorder(std::unique_ptr<VideoRecorder> recorder) {
    std::lock_guard<std::mutex> l(recorder_mu_);
    recorder_ = std::move(recorder);
    recording_path_ = recorder_->path();
    const std::size_t frame_bytes = 4ull * width_ * height_;
    queue_limit_ = std::max<std::size_t>(2, kQueueBytes / std::max<std::size_t>(frame_bytes, 1));
  }

  void start() {
    {
      std::lock_guard<std::mutex> l(recorder_mu_);
      if (recorder_) {
        writer_done_ = false;
        writer_ = std::thread([this] { write_recording(); });
      }
    }
    thread_ = std::thread([this] { run(); });
  }

  // Ends the stream thread, then finishes the recording.
  void stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    finalize_recording();
  }

  // Blanks (true) or restores the picture: the frames and the recording show
  // nothing of the source while hidden.
  Status set_hidden(bool hide) {
    hidden_.store(hide);
    return {};
  }

  void finalize_recording();

  std::optional<std::filesystem::path> take_recording_path() {
    std::lock_guard<std::mutex> l(recorder_mu_);
    return std::exchange(recording_path_, std::nullopt);
  }

  std::shared_ptr<std::atomic<bool>> sharing() const { return handler_->sharing; }

  std::unique_ptr<AudioInput> system_audio;  // the them side; none when the monitor could not be opened

 private:
  using Picture = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct QueuedFrame {
    Picture picture;
    Clock::time_point captured;
  };
  // What the pictures waiting for ffmpeg may take (at least two of them).
  static constexpr std::size_t kQueueBytes = std::size_t{192} << 20;
  // How long the writer may take to hand ffmpeg what is queued at the end,
  // then how long ffmpeg has to end on an interrupt, then once its sound
  // inputs have been ended, before it is killed.
  static constexpr auto kDrainLimit = std::chrono::seconds(10);
  static constexpr auto kInterruptLimit = std::chrono::seconds(5);
  static constexpr auto kSoundLimit = std::chrono::seconds(10);

  void run();
  void deliver(const BgraImage& frame);
  void record(const BgraImage& frame, Clock::time_point captured);
  void write_recording();
  void drain_or_stop_writer(std::unique_lock<std::mutex>& l);

  std::unique_ptr<ScreenGrabber> grabber_;
  const std::uint32_t width_, height_, fps_;
  std::shared_ptr<VideoFrameHandler> handler_;
  std::atomic<bool> running_{true};
  std::atomic<bool> hidden_{false};
  std::thread thread_;

  // The recording. The stream thread queues each picture with its capture
  // time; the writer thread hands them to ffmpeg in order, so a moment when
  // ffmpeg does not read (its start, the sound server, a busy machine)
  // delays pictures but never moves them in the file.
  std::mutex finalize_mu_;  // one finalize at a time (the keep change and the stop may race)
  std::mutex recorder_mu_;  // guards everything below
  std::condition_variable recorder_cv_;
  std::unique_ptr<VideoRecorder> recorder_;  // until finalized
  std::optional<std::filesystem::path> recording_path_;
  std::deque<QueuedFrame> queue_;
  std::size_t queue_limit_ = 2;
  Picture last_picture_;     // the newest picture; replaced by the stream thread alone
  bool closing_ = false;     // finalize has begun: nothing more is queued
  bool writer_done_ = true;  // the writer thread has ended (or never started)
  bool writer_failed_ = false;
  std::uint64_t written_ = 0;   // frames ffmpeg took
  std::uint64_t replaced_ = 0;  // pictures lost to a full queue
  std::thread writer_;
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
      deliver(scaled);
      record(scaled, captured);
    }
    next += interval;
    const auto now = Clock::now();
    if (next < now) next = now;  // a slow grab does not make the stream race to catch up
    std::this_thread::sleep_until(next);
  }
}

void ScreenStream::deliver(const BgraImage& frame) {
  on_video_frame(*handler_, frame.pixels.data(), frame.pixels.size(), frame.width, frame.height, frame.stride);
}

void ScreenStream::record(const BgraImage& frame, Clock::time_point captured) {
  {
    std::lock_guard<std::mutex> l(recorder_mu_);
    if (!recorder_ || closing_ || writer_failed_) return;
  }
  // Compared and copied outside the lock: only this thread replaces
  // last_picture_.
  const bool same = last_picture_ && *last_picture_ == frame.pixels;
  Picture picture = same ? last_picture_ : std::make_shared<const std::vector<std::uint8_t>>(frame.pixels);
  {
    std::lock_guard<std::mutex> l(recorder_mu_);
    if (!recorder_ || closing_ || writer_failed_) return;
    last_picture_ = picture;
    // A writer that is behind already holds what the file shows until the
    // next change: an unchanged picture adds nothing.
    if (same && !queue_.empty()) return;
    if (queue_.size() >= queue_limit_) {
      // Full: the newest picture takes the place of the one before it, so
      // the file shows each change it keeps at the time it happened.
      queue_.pop_back();
      ++replaced_;
    }
    queue_.push_back({std::move(picture), captured});
  }
  recorder_cv_.notify_all();
}

void ScreenStream::write_recording() {
  // A recorder that has gone must fail its write, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock<std::mutex> l(recorder_mu_);
  for (;;) {
    recorder_cv_.wait(l, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) break;  // finalizing, and everything was handed over
    QueuedFrame next = std::move(queue_.front());
    queue_.pop_front();
    VideoRecorder* recorder = recorder_.get();  // stays until this thread has ended
    l.unlock();                                 // the write can wait on ffmpeg; the stream goes on meanwhile
    Status st = recorder->write_frame(next.picture->data(), next.captured);
    l.lock();
    if (!st) {
      writer_failed_ = true;
      queue_.clear();
      capture_diagnostic(fmt::format("capture: {}; the recording ends here", st.error().message));
      break;  // the call goes on without recording
    }
    ++written_;
  }
  writer_done_ = true;
  recorder_cv_.notify_all();
}

void ScreenStream::drain_or_stop_writer(std::unique_lock<std::mutex>& l) {
  auto done = [this] { return writer_done_; };
  if (recorder_cv_.wait_for(l, kDrainLimit, done)) return;
  // ffmpeg stopped reading: an interrupt, then the end of its sound inputs
  // (it may wait for sound from a source that stopped delivering, even on
  // an interrupt), then a kill, fails the write the writer is blocked in.
  VideoRecorder* recorder = recorder_.get();
  capture_diagnostic("capture: recording: ffmpeg stopped reading frames; interrupting it");
  recorder->interrupt(false);
  if (recorder_cv_.wait_for(l, kInterruptLimit, done)) return;
  recorder->end_sound();
  if (recorder_cv_.wait_for(l, kSoundLimit, done)) return;
  recorder->interrupt(true);
  recorder_cv_.wait(l, done);
}

void ScreenStream::finalize_recording() {
  std::lock_guard<std::mutex> one_at_a_time(finalize_mu_);
  std::unique_lock<std::mutex> l(recorder_mu_);
  if (!recorder_) return;
  closing_ = true;
  // The last picture again, at the end: the video lasts until now.
  if (last_picture_ && !writer_failed_) queue_.push_back({last_picture_, Clock::now()});
  recorder_cv_.notify_all();
  drain_or_stop_writer(l);
  std::unique_ptr<VideoRecorder> recorder = std::move(recorder_);
  const std::uint64_t written = written_, replaced = replaced_;
  l.unlock();
  // Outside the lock: the stream thread only looks at the recorder to skip it.
  if (writer_.joinable()) writer_.join();
  if (replaced > 0) {
    capture_diagnostic(
        fmt::format("capture: recording kept {} frames; {} pictures were skipped while ffmpeg was "
                    "behind",
                    written, replaced));
  }
  if (Status st = recorder->finish(); !st) {
    capture_diagnostic(fmt::format("capture: recording did not finalize: {}", st.error().message));
  }
  if (written == 0) {
    // Stopped before a picture was taken: ffmpeg leaves a file of no length.
    std::error_code ignored;  // it may never have been created
    std::filesystem::remove(recorder->path(), ignored);
    capture_diagnostic("capture: recording removed: it holds no picture");
  }
}

namespace {

constexpr const char* kNoSource = "Choose a window, screen, or app before starting this call.";
constexpr const char* kCannotHear =
    "Korvel cannot hear either side. Check call permissions and your audio devices, then try again.";

// Opens the source and starts its stream, with the recording when asked.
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
    auto recorder = VideoRecorder::start(options);
    if (!recorder) return fail(recorder.error().message);
    stream->set_recorder(std::move(*recorder));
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
  if (microphone_state() == PermissionState::kGranted) {
    streams.microphone_stop = start_microphone_and_wait(sender, streams.stats, lost);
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
    streams.screen->finalize_recording();
    streams.screen->stop();
    streams.screen->system_audio.reset();
  }
  // The follower sees the flag within 50 ms of its wait; by now it has.
  if (streams.follower.joinable()) streams.follower.join();
  capture_diagnostic(fmt::format("capture: stopped after me {} chunks, them {} chunks", streams.stats->me_chunks.load(),
                                 streams.stats->them_chunks.load()));
  streams.screen.reset();
}

void finalize_recording(CaptureStreams& streams) {
  if (streams.screen) streams.screen->finalize_recording();
}

void discard_recording(ScreenStream& screen) {
  screen.finalize_recording();
  if (auto path = screen.take_recording_path()) {
    std::error_code ignored;  // nothing to remove is fine
    std::filesystem::remove(*path, ignored);
  }
}

void set_stream_sharing(CaptureStreams& streams, bool on) {
  if (streams.screen) streams.screen->sharing()->store(on);
}

}  // namespace korvel
