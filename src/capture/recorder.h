// The video recording of a call: an H.264 MP4 written by ffmpeg
// (/usr/bin/ffmpeg, started from an argument vector, never a shell), fed BGRA
// frames on its standard input, each stamped with the moment it was captured
// (a Matroska stream of uncompressed video). When asked, ffmpeg also records
// the system audio (the monitor of the default output) and the microphone
// from the sound server itself, mixed into one AAC track.
//
// The file's time line is the call's: time 0 is the recorder's start, a
// frame sits at its capture time, the sound at the time the sound server
// heard it (its wall-clock stamps, moved back by the start), whenever ffmpeg
// gets to read them. The video is written at a constant rate, a picture
// repeated until the next one. The MP4 is fragmented (an index per
// fragment of at most a second): a recording that ends abruptly, ffmpeg
// killed or the sound server gone, keeps what was written before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/process.h"
#include "base/result.h"

namespace korvel {

struct RecorderOptions {
  std::filesystem::path path;  // the .mp4 to write (replaced when it exists)
  std::uint32_t width = 0;     // even, >= 2
  std::uint32_t height = 0;
  std::uint32_t fps = 24;     // the file's constant frame rate
  bool system_audio = false;  // record the default output's monitor
  bool microphone = false;    // and mix in the default input
  std::string ffmpeg = "/usr/bin/ffmpeg";
  // Ends the sound streams that a process (by its id) holds at the sound
  // server, so that its sound inputs end where they stand; handed in by the
  // screen stream (the sound layer lives with the desktop). None: the finish
  // waits for ffmpeg's sound, then interrupts it.
  std::function<void(int pid)> end_sound_streams;
  // Ends the one sound stream of a process named `name` (the microphone's
  // kMicrophoneStreamName); none: end_microphone does nothing.
  std::function<void(int pid, std::string_view name)> end_sound_stream;
};

// What ffmpeg names its sound streams at the sound server.
inline constexpr std::string_view kMicrophoneStreamName = "korvel microphone";
inline constexpr std::string_view kCallAudioStreamName = "korvel call audio";

class VideoRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts ffmpeg; the recording's time starts now. Fails with "Could not
  // prepare the video recording." when it cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<VideoRecorder>> start(const RecorderOptions& options);
  ~VideoRecorder();  // kills a recorder that was never finished

  // Writes one frame of width x height BGRA pixels (4 * width bytes a row)
  // captured at `captured`. A frame captured before the start, or before the
  // frame written last, is placed right after the one before. Blocks while
  // ffmpeg does not read. Fails with "recording: ffmpeg stopped taking
  // frames" once ffmpeg has gone.
  // Requires: the caller blocks SIGPIPE on its thread; one writing thread.
  [[nodiscard]] Status write_frame(const std::uint8_t* pixels, Clock::time_point captured);

  // Tells ffmpeg to finish the file now (as on Ctrl-C), or kills it
  // (`hard`), without waiting: a write blocked on ffmpeg then fails. May be
  // called while another thread is inside write_frame.
  void interrupt(bool hard);

  // Ends ffmpeg's sound inputs where they stand (end_sound_streams), once:
  // an ffmpeg that waits for sound that does not come (a source that
  // stopped delivering) goes on with the pictures; sound still on its way
  // is lost. Does nothing without sound. May be called while another
  // thread is inside write_frame. Requires: finish has not returned (the
  // process id is ffmpeg's only until then).
  void end_sound();

  // The call's microphone went away: ffmpeg's microphone input ends where it
  // stands (the sound server would otherwise move it to what is left, often
  // the speakers' monitor, and the file would hold the other side twice);
  // the file's sound goes on with the other side alone. Does nothing
  // without a recorded microphone. May be called from any thread while the
  // recording runs. Requires: finish has not returned.
  void end_microphone();

  // Closes ffmpeg's input and waits for it to finish the file: 5 s, then it
  // is interrupted; 5 s more, then its sound inputs are ended (a source that
  // stopped delivering keeps it waiting even on an interrupt); 10 s more,
  // then it is killed. Fails with ffmpeg's error when it did not exit
  // cleanly. Requires: no write_frame running.
  [[nodiscard]] Status finish();

  const std::filesystem::path& path() const { return options_.path; }

 private:
  VideoRecorder(RecorderOptions options, Child child, Clock::time_point started);
  RecorderOptions options_;
  Child child_;
  const Clock::time_point started_;
  bool header_written_ = false;
  std::uint64_t last_us_ = 0;  // the time of the frame written last
  bool any_frame_ = false;
  bool interrupted_ = false;  // told to finish as on Ctrl-C
  std::atomic<bool> sound_ended_{false};
  bool finished_ = false;
};

}  // namespace korvel
