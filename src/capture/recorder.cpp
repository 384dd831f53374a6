#include "capture/recorder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace korvel {
namespace {

// Matroska, as little of it as ffmpeg needs to read timed raw video from a
// pipe: every element with an 8-byte size, the segment of unknown size, one
// cluster per frame holding its time in microseconds.
void put_id(std::string& out, std::uint32_t id) {
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<char>((id >> shift) & 0xff);
    if (byte != 0 || started) out.push_back(byte);
    started = started || byte != 0;
  }
}

void put_size(std::string& out, std::uint64_t size) {
  out.push_back(0x01);  // an 8-byte size: 7 bytes follow
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
}

void put_element(std::string& out, std::uint32_t id, std::string_view payload) {
  put_id(out, id);
  put_size(out, payload.size());
  out.append(payload);
}

void put_uint(std::string& out, std::uint32_t id, std::uint64_t value) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  put_element(out, id, bytes);
}

std::string matroska_header(std::uint32_t width, std::uint32_t height) {
  std::string ebml, info, video, track, tracks, out;
  put_uint(ebml, 0x4286, 1);  // EBMLVersion
  put_uint(ebml, 0x42F7, 1);  // EBMLReadVersion
  put_uint(ebml, 0x42F2, 4);  // EBMLMaxIDLength
  put_uint(ebml, 0x42F3, 8);  // EBMLMaxSizeLength
  put_element(ebml, 0x4282, "matroska");
  put_uint(ebml, 0x4287, 4);  // DocTypeVersion
  put_uint(ebml, 0x4285, 2);  // DocTypeReadVersion
  put_element(out, 0x1A45DFA3, ebml);
  put_id(out, 0x18538067);                            // Segment
  out.append("\x01\xff\xff\xff\xff\xff\xff\xff", 8);  // of unknown size: it ends with the pipe
  put_uint(info, 0x2AD7B1, 1000);                     // TimestampScale: microseconds
  put_element(info, 0x4D80, "korvel");
  put_element(info, 0x5741, "korvel");
  put_element(out, 0x1549A966, info);
  put_uint(video, 0xB0, width);
  put_uint(video, 0xBA, height);
  put_element(video, 0x2EB524, "BGRA");  // ColourSpace: the pixels' FourCC
  put_uint(track, 0xD7, 1);              // TrackNumber
  put_uint(track, 0x73C5, 1);            // TrackUID
  put_uint(track, 0x83, 1);              // TrackType: video
  put_element(track, 0x86, "V_UNCOMPRESSED");
  put_uint(track, 0x9C, 0);  // FlagLacing
  put_element(track, 0xE0, video);
  put_element(tracks, 0xAE, track);
  put_element(out, 0x1654AE6B, tracks);
  return out;
}

// What precedes a frame's pixels: its cluster, its time, and the header of
// its one block (track 1, no relative time, a key frame).
std::string matroska_frame_head(std::uint64_t time_us, std::uint64_t pixel_bytes) {
  std::string time, out;
  put_uint(time, 0xE7, time_us);
  const std::uint64_t block = 4 + pixel_bytes;
  const std::uint64_t cluster = time.size() + 1 + 8 + block;
  put_id(out, 0x1F43B675);
  put_size(out, cluster);
  out.append(time);
  put_id(out, 0xA3);  // SimpleBlock
  put_size(out, block);
  out.append("\x81\x00\x00\x80", 4);
  return out;
}

// The start as ffmpeg's -itsoffset takes it: negative seconds, to the
// microsecond, of the wall clock the sound server stamps its audio with.
std::string start_offset(std::chrono::system_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
  return fmt::format("-{}.{:06}", us / 1000000, us % 1000000);
}

std::vector<std::string> ffmpeg_argv(const RecorderOptions& o, const std::string& offset) {
  const std::string fps = std::to_string(o.fps);
  // -copyts keeps each input's own times: the frames' times since the start,
  // and the sound server's wall clock moved back to the same start.
  std::vector<std::string> argv = {o.ffmpeg,  "-hide_banner", "-loglevel", "error", "-y",
                                   "-copyts", "-f",           "matroska",  "-i",    "pipe:0"};
  // 1600 bytes (50 ms) a read: the sound reaches ffmpeg, and a stop ends the
  // file, without the server's default two seconds of buffering.
  // Each stream carries its own name, so the microphone's alone can be ended.
  auto pulse_input = [&](const char* device, std::string_view name) {
    argv.insert(argv.end(),
                {"-itsoffset", offset, "-thread_queue_size", "1024", "-f", "pulse", "-stream_name", std::string(name),
                 "-sample_rate", "16000", "-channels", "1", "-fragment_size", "1600", "-i", device});
  };
  if (o.system_audio) pulse_input("@DEFAULT_MONITOR@", kCallAudioStreamName);
  if (o.microphone) pulse_input("@DEFAULT_SOURCE@", kMicrophoneStreamName);
  const int audio_inputs = (o.system_audio ? 1 : 0) + (o.microphone ? 1 : 0);
  argv.insert(argv.end(), {"-map", "0:v"});
  // Each input's sound is placed by its times: silence until it begins and
  // in its gaps, so the sides mix in step with each other and the picture.
  // The mix lasts as long as either side: a lost microphone's input ends
  // early, and the other side goes on.
  constexpr const char* kInStep = "aresample=async=1:first_pts=0";
  if (audio_inputs == 2) {
    argv.insert(argv.end(), {"-filter_complex",
                             fmt::format("[1:a]{0}[m];[2:a]{0}[s];[m][s]amix=inputs=2:duration=longest[a]", kInStep),
                             "-map", "[a]"});
  } else if (audio_inputs == 1) {
    argv.insert(argv.end(), {"-filter_complex", fmt::format("[1:a]{}[a]", kInStep), "-map", "[a]"});
  }
  // A key frame a second: each starts a fragment of the file.
  argv.insert(argv.end(), {"-fps_mode", "cfr", "-r", fps, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                           "yuv420p", "-g", fps});
  if (audio_inputs > 0) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "1", "-ar", "16000", "-shortest"});
  // Each fragment goes to the file as it is made, not once ffmpeg's buffer
  // fills (a minute of a still screen). "file:" keeps ffmpeg from reading a
  // protocol or format out of the path.
  argv.insert(argv.end(), {"-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f",
                           "mp4", "file:" + path_text(o.path)});
  return argv;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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

// How long ffmpeg may take to end by itself once its input has ended (the
// sound catching up with the picture), then after an interrupt, then once
// its sound inputs have been ended.
constexpr auto kNaturalEnd = std::chrono::seconds(5);
constexpr auto kInterruptedEnd = std::chrono::seconds(5);
constexpr auto kSoundEndWait = std::chrono::seconds(10);

}  // namespace

Result<std::unique_ptr<VideoRecorder>> VideoRecorder::start(const RecorderOptions& options) {
  const auto started = Clock::now();
  auto child = spawn_child(ffmpeg_argv(options, start_offset(std::chrono::system_clock::now())));
  if (!child) return fail("Could not prepare the video recording.");
  return std::unique_ptr<VideoRecorder>(new VideoRecorder(options, std::move(*child), started));
}

VideoRecorder::VideoRecorder(RecorderOptions options, Child child, Clock::time_point started)
    : options_(std::move(options)), child_(std::move(child)), started_(started) {}

VideoRecorder::~VideoRecorder() {
  if (!finished_) child_.kill();
}

Status VideoRecorder::write_frame(const std::uint8_t* pixels, Clock::time_point captured) {
  const int fd = child_.stdin_fd();
  if (fd < 0) return fail("recording: ffmpeg stopped taking frames");
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(captured - started_).count();
  std::uint64_t time_us = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  if (any_frame_ && time_us <= last_us_) time_us = last_us_ + 1;  // the video's times only go forward
  std::string head = header_written_ ? std::string() : matroska_header(options_.width, options_.height);
  const std::uint64_t size = static_cast<std::uint64_t>(options_.width) * options_.height * 4;
  head += matroska_frame_head(time_us, size);
  if (!write_all(fd, head.data(), head.size()) ||
      !write_all(fd, reinterpret_cast<const char*>(pixels), static_cast<std::size_t>(size))) {
    return fail("recording: ffmpeg stopped taking frames");
  }
  header_written_ = true;
  any_frame_ = true;
  last_us_ = time_us;
  return {};
}

void VideoRecorder::interrupt(bool hard) {
  if (finished_) return;
  interrupted_ = true;
  ::kill(child_.pid(), hard ? SIGKILL : SIGINT);  // reaped by finish
}

void VideoRecorder::end_sound() {
  if (!(options_.system_audio || options_.microphone) || !options_.end_sound_streams) return;
  if (sound_ended_.exchange(true)) return;
  options_.end_sound_streams(child_.pid());
}

void VideoRecorder::end_microphone() {
  if (!options_.microphone || !options_.end_sound_stream) return;
  options_.end_sound_stream(child_.pid(), kMicrophoneStreamName);
}

Status VideoRecorder::finish() {
  if (finished_) return {};
  finished_ = true;
  child_.close_stdin();
  // The end of the video ends the file once the sound has caught up with it;
  // a sound server that stalls keeps ffmpeg reading, so it is told to finish
  // as on Ctrl-C. A sound source that stopped delivering keeps it waiting
  // even then: its sound inputs are ended where they stand (the sound still
  // on its way is lost, so only then), and it is killed at the last.
  std::optional<int> status = child_.wait(kNaturalEnd);
  if (!status) {
    interrupted_ = true;
    ::kill(child_.pid(), SIGINT);
    status = child_.wait(kInterruptedEnd);
  }
  if (!status && (options_.system_audio || options_.microphone) && options_.end_sound_streams) {
    end_sound();
    status = child_.wait(kSoundEndWait);
  }
  if (!status) {
    child_.kill();
    return fail("recording: ffmpeg did not finish the file");
  }
  const std::string err = read_all(child_.stderr_fd());
  // ffmpeg answers 255 after finishing the file on an interrupt.
  const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  if (code == 0 || (interrupted_ && code == 255)) return {};
  const std::string first = err.substr(0, err.find('\n'));
  return fail("recording: ffmpeg failed" + (first.empty() ? std::string() : ": " + first));
}

}  // namespace korvel
