#include "capture/stream_recording.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <system_error>
#include <utility>

#include "base/threads.h"
#include "capture/diagnostics.h"

namespace korvel {
namespace {

// What the pictures waiting for ffmpeg may take (at least two of them).
constexpr std::size_t kQueueBytes = std::size_t{192} << 20;
// How long the writer may take to hand ffmpeg what is queued at the end,
// then how long ffmpeg has to end on an interrupt, then once its sound
// inputs have been ended, before it is killed.
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kInterruptLimit = std::chrono::seconds(5);
constexpr auto kSoundLimit = std::chrono::seconds(10);

// The recordings being finished in the background, by file: a count, as the
// same path could in principle be finished twice.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::filesystem::path, int> files;  // guarded by mu
};

Pending& pending() {
  static auto* p = new Pending();  // never destroyed: a finish may still run at exit
  return *p;
}

}  // namespace

StreamRecording::StreamRecording(std::unique_ptr<VideoRecorder> recorder, std::uint32_t width, std::uint32_t height)
    : path_(recorder->path()), recorder_(std::move(recorder)) {
  const std::size_t frame_bytes = 4ull * width * height;
  queue_limit_ = std::max<std::size_t>(2, kQueueBytes / std::max<std::size_t>(frame_bytes, 1));
  writer_ = std::thread([this] { write_frames(); });
}

StreamRecording::~StreamRecording() { finish(); }

void StreamRecording::record(const std::vector<std::uint8_t>& pixels, Clock::time_point captured) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!recorder_ || closing_ || writer_failed_) return;
  }
  // Compared and copied outside the lock: only this thread replaces
  // last_picture_.
  const bool same = last_picture_ && *last_picture_ == pixels;
  Picture picture = same ? last_picture_ : std::make_shared<const std::vector<std::uint8_t>>(pixels);
  {
    std::lock_guard<std::mutex> l(mu_);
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
  cv_.notify_all();
}

void StreamRecording::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_ || !recorder_) return;
    closing_ = true;
    // The last picture again, at the end: the video lasts until now.
    if (last_picture_ && !writer_failed_) queue_.push_back({last_picture_, Clock::now()});
  }
  cv_.notify_all();
}

void StreamRecording::write_frames() {
  // A recorder that has gone must fail its write, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) break;  // closed, and everything was handed over
    QueuedFrame next = std::move(queue_.front());
    queue_.pop_front();
    VideoRecorder* recorder = recorder_.get();  // stays until this thread has ended
    l.unlock();                                 // the write can wait on ffmpeg; the stream goes on meanwhile
    Status st = recorder->write_frame(next.picture->data(), next.captured);
    l.lock();
    if (!st) {
      writer_failed_ = true;
      queue_.clear();
      if (!killed_) capture_diagnostic(fmt::format("capture: {}; the recording ends here", st.error().message));
      break;  // the call goes on without recording
    }
    ++written_;
  }
  writer_done_ = true;
  cv_.notify_all();
}

void StreamRecording::drain_or_stop_writer(std::unique_lock<std::mutex>& l) {
  auto done = [this] { return writer_done_; };
  if (cv_.wait_for(l, kDrainLimit, done)) return;
  // ffmpeg stopped reading: an interrupt, then the end of its sound inputs
  // (it may wait for sound from a source that stopped delivering, even on
  // an interrupt), then a kill, fails the write the writer is blocked in.
  VideoRecorder* recorder = recorder_.get();
  capture_diagnostic("capture: recording: ffmpeg stopped reading frames; interrupting it");
  recorder->interrupt(false);
  if (cv_.wait_for(l, kInterruptLimit, done)) return;
  recorder->end_sound();
  if (cv_.wait_for(l, kSoundLimit, done)) return;
  recorder->interrupt(true);
  cv_.wait(l, done);
}

void StreamRecording::end_microphone() {
  std::lock_guard<std::mutex> l(mu_);  // the recorder cannot be taken out to finish meanwhile
  if (recorder_ && !closing_) recorder_->end_microphone();
}

std::unique_ptr<VideoRecorder> StreamRecording::end_writer(bool kill) {
  std::unique_lock<std::mutex> l(mu_);
  if (!recorder_) return nullptr;
  if (kill) {
    queue_.clear();
    killed_ = true;
    recorder_->interrupt(true);  // the write the writer is blocked in fails at once
    cv_.wait(l, [this] { return writer_done_; });
  } else {
    drain_or_stop_writer(l);
  }
  std::unique_ptr<VideoRecorder> recorder = std::move(recorder_);
  l.unlock();
  writer_.join();  // it has ended its loop: only its return is left
  return recorder;
}

void StreamRecording::finish() {
  std::lock_guard<std::mutex> one_at_a_time(end_mu_);
  close();
  std::unique_ptr<VideoRecorder> recorder = end_writer(false);
  if (!recorder) return;
  std::uint64_t written = 0, replaced = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    written = written_;
    replaced = replaced_;
  }
  if (replaced > 0) {
    capture_diagnostic(fmt::format(
        "capture: recording kept {} frames; {} pictures were skipped while ffmpeg was behind", written, replaced));
  }
  if (Status st = recorder->finish(); !st) {
    capture_diagnostic(fmt::format("capture: recording did not finalize: {}", st.error().message));
  }
  if (written == 0) {
    // Stopped before a picture was taken: ffmpeg leaves a file of no length.
    std::error_code ignored;  // it may never have been created
    std::filesystem::remove(path_, ignored);
    capture_diagnostic("capture: recording removed: it holds no picture");
  }
}

void StreamRecording::discard() {
  std::lock_guard<std::mutex> one_at_a_time(end_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  std::unique_ptr<VideoRecorder> recorder = end_writer(true);
  if (!recorder) return;
  (void)recorder->finish();  // reaps the killed ffmpeg: its failure is the kill
  std::error_code ignored;   // nothing to remove is fine
  std::filesystem::remove(path_, ignored);
}

void finish_recording_in_background(std::shared_ptr<StreamRecording> recording) {
  recording->close();
  const std::filesystem::path path = recording->path();
  {
    std::lock_guard<std::mutex> l(pending().mu);
    ++pending().files[path];
  }
  spawn_detached("recording finish", [recording = std::move(recording), path]() mutable {
    recording->finish();
    recording.reset();  // the writer is joined and ffmpeg reaped before the file counts as whole
    std::lock_guard<std::mutex> l(pending().mu);
    if (--pending().files[path] == 0) pending().files.erase(path);
    pending().cv.notify_all();
  });
}

bool wait_for_recording(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(pending().mu);
  return pending().cv.wait_for(l, limit, [&] { return !pending().files.contains(path); });
}

}  // namespace korvel
