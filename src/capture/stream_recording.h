// The recording of a screen stream: the pictures the stream thread hands
// over, queued with their capture times for a writer thread that pipes them
// to ffmpeg (recorder.h), and the end of the file.
//
// Ending a recording has two halves. Closing it is quick: nothing more is
// queued and the last picture is repeated at the moment of the close, so the
// video lasts until then. Finishing it waits: the writer hands ffmpeg what is
// queued, and ffmpeg writes the sound it still has to read (a sound server
// may deliver a source's sound in blocks of seconds) before the file is
// whole. A call's stop closes the recording and leaves the finish to a
// thread of its own (finish_recording_in_background); whoever reads the file
// next waits for it with wait_for_recording.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/recorder.h"

namespace korvel {

class StreamRecording {
 public:
  using Clock = VideoRecorder::Clock;

  // Takes the running recorder of width x height pictures and starts the
  // writer thread.
  StreamRecording(std::unique_ptr<VideoRecorder> recorder, std::uint32_t width, std::uint32_t height);
  ~StreamRecording();  // finishes a recording that was not finished

  StreamRecording(const StreamRecording&) = delete;
  StreamRecording& operator=(const StreamRecording&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Queues a picture of width x height BGRA pixels captured at `captured`.
  // Never waits for ffmpeg: a full queue gives the newest picture the place
  // of the one before it. Does nothing once closed. One calling thread.
  void record(const std::vector<std::uint8_t>& pixels, Clock::time_point captured);

  // Takes no more pictures; the last one is repeated now, so the video lasts
  // until now. Quick; a second call does nothing.
  void close();

  // Closes, then waits until ffmpeg has every queued picture and has ended
  // (seconds; at worst about 45 s before it is killed). Writes
  // "capture: recording did not finalize: <text>" when ffmpeg failed, and
  // removes a file that got no picture. A second call does nothing.
  void finish();

  // Ends ffmpeg at once (killed) and removes the file: for a recording that
  // is not wanted. Does nothing once finished.
  void discard();

  // The call's microphone went away: VideoRecorder::end_microphone, while
  // the recording is neither finishing nor finished (then nothing). Holds
  // the recording's lock across the sound server's answer (milliseconds).
  void end_microphone();

 private:
  using Picture = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct QueuedFrame {
    Picture picture;
    Clock::time_point captured;
  };

  void write_frames();
  void drain_or_stop_writer(std::unique_lock<std::mutex>& l);
  // Takes the recorder out once the writer has ended; none when it was taken.
  std::unique_ptr<VideoRecorder> end_writer(bool kill);

  const std::filesystem::path path_;
  std::mutex end_mu_;  // one finish or discard at a time (a keep change and the stop may race)

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::unique_ptr<VideoRecorder> recorder_;  // until finished or discarded
  std::deque<QueuedFrame> queue_;
  std::size_t queue_limit_ = 2;
  Picture last_picture_;      // the newest picture; replaced by the recording thread alone
  bool closing_ = false;      // nothing more is queued
  bool writer_done_ = false;  // the writer thread has ended
  bool writer_failed_ = false;
  bool killed_ = false;         // discarded: the writer's failed write is expected
  std::uint64_t written_ = 0;   // frames ffmpeg took
  std::uint64_t replaced_ = 0;  // pictures lost to a full queue
  std::thread writer_;
};

// Closes `recording` now and finishes it on a detached thread; until that
// finish has ended, wait_for_recording of its path waits.
void finish_recording_in_background(std::shared_ptr<StreamRecording> recording);

// How long a reader of a recording waits for its finish: longer than the
// finish can take before ffmpeg is killed.
inline constexpr auto kRecordingFinishWait = std::chrono::seconds(60);

// Waits until no recording of `path` is being finished, at most `limit`.
// True when none is (any more); false when one still was at the limit (the
// file then reads back as far as it was written).
bool wait_for_recording(const std::filesystem::path& path, std::chrono::milliseconds limit);

}  // namespace korvel
