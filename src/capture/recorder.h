// The video recording of a call: an H.264 MP4 written by ffmpeg
// (/usr/bin/ffmpeg, started from an argument vector, never a shell), fed raw
// BGRA frames at a fixed rate on its standard input. When asked, ffmpeg also
// records the system audio (the monitor of the default output) and the
// microphone from the sound server itself, mixed into one AAC track.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/process.h"
#include "base/result.h"

namespace korvel {

struct RecorderOptions {
  std::filesystem::path path;  // the .mp4 to write (replaced when it exists)
  std::uint32_t width = 0;     // even, >= 2
  std::uint32_t height = 0;
  std::uint32_t fps = 24;
  bool system_audio = false;   // record the default output's monitor
  bool microphone = false;     // and mix in the default input
  std::string ffmpeg = "/usr/bin/ffmpeg";
};

class VideoRecorder {
 public:
  // Starts ffmpeg. Fails with "Could not prepare the video recording." when
  // it cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<VideoRecorder>> start(const RecorderOptions& options);
  ~VideoRecorder();  // kills a recorder that was never finished

  // Writes one frame of width x height BGRA pixels (4 * width bytes a row).
  // Fails with "recording: ffmpeg stopped taking frames" once ffmpeg has gone.
  // Requires: the caller blocks SIGPIPE on its thread.
  [[nodiscard]] Status write_frame(const std::uint8_t* pixels);

  // Closes ffmpeg's input and waits for it to finish the file; fails with
  // ffmpeg's error when it did not exit cleanly.
  [[nodiscard]] Status finish();

  const std::filesystem::path& path() const { return options_.path; }

 private:
  explicit VideoRecorder(RecorderOptions options, Child child);
  RecorderOptions options_;
  Child child_;
  bool finished_ = false;
};

}  // namespace korvel
