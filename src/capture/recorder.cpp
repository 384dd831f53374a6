#include "capture/recorder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"

namespace korvel {
namespace {

std::vector<std::string> ffmpeg_argv(const RecorderOptions& o) {
  std::vector<std::string> argv = {o.ffmpeg, "-hide_banner", "-loglevel", "error", "-y",
                                   // Each frame is stamped when ffmpeg reads it, so a
                                   // slow moment shortens nothing in the file.
                                   "-use_wallclock_as_timestamps", "1",
                                   "-f", "rawvideo", "-pix_fmt", "bgra",
                                   "-video_size", std::to_string(o.width) + "x" + std::to_string(o.height),
                                   "-framerate", std::to_string(o.fps), "-i", "pipe:0"};
  const int audio_inputs = (o.system_audio ? 1 : 0) + (o.microphone ? 1 : 0);
  if (o.system_audio) {
    argv.insert(argv.end(), {"-thread_queue_size", "1024", "-f", "pulse", "-i", "@DEFAULT_MONITOR@"});
  }
  if (o.microphone) {
    argv.insert(argv.end(), {"-thread_queue_size", "1024", "-f", "pulse", "-i", "@DEFAULT_SOURCE@"});
  }
  argv.insert(argv.end(), {"-map", "0:v"});
  if (audio_inputs == 2) {
    argv.insert(argv.end(), {"-filter_complex", "[1:a][2:a]amix=inputs=2:duration=shortest[a]", "-map", "[a]"});
  } else if (audio_inputs == 1) {
    argv.insert(argv.end(), {"-map", "1:a"});
  }
  argv.insert(argv.end(), {"-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio_inputs > 0) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "1", "-ar", "16000", "-shortest"});
  // "file:" keeps ffmpeg from reading a protocol or format out of the path.
  argv.insert(argv.end(), {"-movflags", "+faststart", "-f", "mp4", "file:" + path_text(o.path)});
  return argv;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

}  // namespace

Result<std::unique_ptr<VideoRecorder>> VideoRecorder::start(const RecorderOptions& options) {
  auto child = spawn_child(ffmpeg_argv(options));
  if (!child) return fail("Could not prepare the video recording.");
  return std::unique_ptr<VideoRecorder>(new VideoRecorder(options, std::move(*child)));
}

VideoRecorder::VideoRecorder(RecorderOptions options, Child child)
    : options_(std::move(options)), child_(std::move(child)) {}

VideoRecorder::~VideoRecorder() {
  if (!finished_) child_.kill();
}

Status VideoRecorder::write_frame(const std::uint8_t* pixels) {
  const int fd = child_.stdin_fd();
  if (fd < 0) return fail("recording: ffmpeg stopped taking frames");
  std::size_t left = static_cast<std::size_t>(options_.width) * options_.height * 4;
  while (left > 0) {
    const ssize_t n = ::write(fd, pixels, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      child_.close_stdin();
      return fail("recording: ffmpeg stopped taking frames");
    }
    pixels += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status VideoRecorder::finish() {
  if (finished_) return {};
  finished_ = true;
  child_.close_stdin();
  // The end of the video ends the file; a sound-server input keeps ffmpeg
  // reading, so it is told to finish as on Ctrl-C, and killed at the last.
  std::optional<int> status = child_.wait(std::chrono::seconds(5));
  bool interrupted = false;
  if (!status) {
    interrupted = true;
    ::kill(child_.pid(), SIGINT);
    status = child_.wait(std::chrono::seconds(15));
  }
  if (!status) {
    child_.kill();
    return fail("recording: ffmpeg did not finish the file");
  }
  const std::string err = read_all(child_.stderr_fd());
  // ffmpeg answers 255 after finishing the file on an interrupt.
  const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  if (code == 0 || (interrupted && code == 255)) return {};
  const std::string first = err.substr(0, err.find('\n'));
  return fail("recording: ffmpeg failed" + (first.empty() ? std::string() : ": " + first));
}

}  // namespace korvel
