// Recorded calls through the process command table and the page bridge,
// against an X server and a PulseAudio daemon of the test's own (a sine as
// the microphone, a null sink as the speakers): the source is a window the
// test paints, and the MP4 is read back with ffprobe and ffmpeg.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "base/json.h"
#include "base/process.h"
#include "calls/call_rows.h"
#include "capture/capture_state.h"
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/source_picker_test_hooks.h"
#include "capture/stream_recording.h"
#include "local/store_fixture.h"
#include "shell/bridge.h"
#include "support/command_answer.h"
#include "support/eventually.h"
#include "support/private_pulse.h"
#include "support/private_x.h"
#include "support/temp_dir.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::command_answer;
using testing::eventually;
using testing::PrivatePulse;
using testing::PrivateX;
using testing::ScopedEnv;

using testing::kPatience;
constexpr double kFrame = 1.0 / 24;  // the recording's frame interval

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A child of this process by its command name; 0 when there is none.
pid_t child_named(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // not a process, or gone meanwhile
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return 0;
}

// 'T' while stopped, 'Z' once ended, '?' when gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return '?';
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string tool_output(const std::vector<std::string>& argv, bool errors = false) {
  auto run = run_process(argv, {.deadline = std::chrono::milliseconds(60000)});
  if (!run) return "error: " + run.error().message;
  return errors ? run->err : run->out;
}

// The number at the start of `text`; -1 when there is none ("N/A").
double number(const std::string& text) {
  try {
    return std::stod(text);
  } catch (...) {
    return -1;
  }
}

// The value after `key=` in ffprobe's flat output; -1 when missing.
double probed(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : number(text.substr(at + key.size() + 1));
}

double file_duration(const std::filesystem::path& file) {
  return probed(tool_output({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=noprint_wrappers=1", file.string()}),
                "duration");
}

// Each video frame's time and its mean colour (red, green, blue).
struct Picture {
  double time;
  std::array<int, 3> rgb;
};
std::vector<Picture> pictures(const std::filesystem::path& file) {
  std::istringstream times(tool_output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "frame=pts_time", "-of", "csv=p=0", file.string()}));
  const std::string pixels =
      tool_output({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v", "-vf", "scale=1:1", "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::vector<Picture> out;
  std::string line;
  for (std::size_t i = 0; std::getline(times, line) && 3 * i + 2 < pixels.size(); ++i) {
    out.push_back({number(line),
                   {static_cast<std::uint8_t>(pixels[3 * i]), static_cast<std::uint8_t>(pixels[3 * i + 1]),
                    static_cast<std::uint8_t>(pixels[3 * i + 2])}});
  }
  return out;
}

// When the picture first shows `rgb` (each channel within 40); -1 never.
double first_showing(const std::vector<Picture>& pics, std::array<int, 3> rgb) {
  for (const auto& p : pics) {
    if (std::abs(p.rgb[0] - rgb[0]) < 40 && std::abs(p.rgb[1] - rgb[1]) < 40 && std::abs(p.rgb[2] - rgb[2]) < 40) {
      return p.time;
    }
  }
  return -1;
}

// The silent stretches of the file's sound: each start, and its end
// (-1 while it lasts to the end).
std::vector<std::pair<double, double>> silences(const std::filesystem::path& file) {
  const std::string log = tool_output({"ffmpeg", "-v", "info", "-nostats", "-i", file.string(), "-map", "0:a", "-af",
                                       "silencedetect=noise=-40dB:d=0.3", "-f", "null", "-"},
                                      true);
  std::vector<std::pair<double, double>> out;
  for (std::size_t at = 0; (at = log.find("silence_", at)) != std::string::npos; ++at) {
    if (log.compare(at, 15, "silence_start: ") == 0) out.emplace_back(number(log.substr(at + 15)), -1);
    if (log.compare(at, 13, "silence_end: ") == 0 && !out.empty()) out.back().second = number(log.substr(at + 13));
  }
  return out;
}

// A top-level window of the test, 320 x 200, in one colour.
class PaintedWindow {
 public:
  explicit PaintedWindow(Display* d) : d_(d) {
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, 320, 200, 0, 0, 0);
    XMapWindow(d, window_);
    XSync(d, False);
  }
  ~PaintedWindow() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }
  void paint(unsigned long rgb) {
    GC gc = XCreateGC(d_, window_, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, window_, gc, 0, 0, 320, 200);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window window_;
};

// Page replies by command name, from whichever thread they come.
class Replies {
 public:
  PageReply to(const std::string& name) {
    return [this, name](Json reply) {
      std::lock_guard<std::mutex> l(mu_);
      got_.emplace(name, dump_json(reply));
    };
  }
  std::optional<std::string> of(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = got_.find(name);
    return it == got_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, std::string> got_;
};

Json command_message(const std::string& name, Json args = Json::object()) {
  return Json{{"kind", "command"}, {"command", name}, {"args", std::move(args)}};
}

class RecordedCall : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    window_ = std::make_unique<PaintedWindow>(display_);
    window_->paint(0x000000);
    const std::uint32_t id = window_->id();
    install_source_picker([id](PickerReply reply) {
      on_picker_result(reply, PickerPick{PickedWindow{id, "Weekly sync", "test"}, 320, 200});
      return Status{};
    });
    set_event_emitter(events_);
  }
  void TearDown() override {
    if (frozen_ > 0) ::kill(frozen_, SIGCONT);  // a test that failed half-way leaves nothing stopped
    (void)command_answer("capture_stop");
    EXPECT_TRUE(eventually([] { return !call_finishing().load(); }, kPatience));
    set_event_emitter(nullptr);
    window_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    StoreTest::TearDown();
  }

  // Starts a recorded call; its id, or "" after failing the test.
  std::string start_recorded_call() {
    EXPECT_EQ(command_answer("capture_choose"), R"({"kind":"window","label":"Weekly sync"})");
    testing::write_file(dir_.path() / "account.json", R"({"email":"me@example.com","userId":"u1"})");
    const std::string answer = command_answer("capture_start", {{"share", false}, {"recordVideo", true}});
    auto id = parse_json(answer);
    EXPECT_TRUE(id && id->is_string()) << answer;
    return id && id->is_string() ? id->get<std::string>() : std::string();
  }

  // Stops the call's ffmpeg where it stands, once it has begun the file.
  pid_t freeze_ffmpeg(const std::filesystem::path& file) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually(
        [&] {
          pid = child_named("ffmpeg");
          std::error_code ec;
          return pid > 0 && std::filesystem::file_size(file, ec) > 0 && !ec;
        },
        kPatience))
        << "no ffmpeg began the recording";
    if (pid <= 0) return 0;
    ::kill(pid, SIGSTOP);
    frozen_ = pid;
    EXPECT_TRUE(eventually([pid] { return process_state(pid) == 'T'; }, kPatience));
    return pid;
  }

  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};  // no keyring: no token
  ScopedEnv api_{"KORVEL_API_URL", "http://127.0.0.1:9"};  // a link that never connects
  PrivateX x_;
  std::unique_ptr<PrivatePulse> pulse_ = std::make_unique<PrivatePulse>(
      dir_.path() / "pulse", std::vector<std::string>{"module-null-sink sink_name=speakers",
                                                      "module-sine-source source_name=mic frequency=440"});
  Display* display_ = nullptr;
  std::unique_ptr<PaintedWindow> window_;
  std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
  pid_t frozen_ = 0;
};

// Neither ending a recorded call nor no longer keeping it waits for ffmpeg:
// it is frozen here, and both are answered meanwhile (the page's thread and
// the level meters' polls are free too). The stop leaves the file to be
// finished once ffmpeg goes on, and a reader of the file waits for that; a
// recording no longer kept is killed and its file removed at once.
TEST_F(RecordedCall, EndingTheRecordingAnswersWhileFfmpegFinishes) {
  const struct Case {
    const char* command;
    Json args;
    bool file_stays;
  } cases[] = {{"capture_keep", {{"keep", false}}, false}, {"capture_stop", Json::object(), true}};
  PageBridge bridge(commands(), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = start_recorded_call();
    ASSERT_FALSE(id.empty());
    const auto file = *recording_path(id);
    const pid_t ffmpeg = freeze_ffmpeg(file);
    ASSERT_GT(ffmpeg, 0);

    // The test's thread stands for the shell's main thread; what would
    // block it is run aside and waited for with patience, then released.
    Replies replies;
    ::testing::internal::CaptureStderr();
    auto page = std::async(std::launch::async, [&] {
      bridge.handle("panel", command_message(c.command, c.args), replies.to(c.command));
      for (int poll = 0; poll < 3; ++poll)
        bridge.handle("panel", command_message("capture_counts"), replies.to("counts"));
    });
    const bool page_free = page.wait_for(kPatience) == std::future_status::ready;
    const bool answered = eventually([&] { return replies.of(c.command).has_value(); }, kPatience);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const char state = process_state(ffmpeg);
    const bool finish_pending = !wait_for_recording(file, 0ms);
    ::kill(ffmpeg, SIGCONT);
    frozen_ = 0;
    EXPECT_TRUE(page_free) << "the page's thread waited for ffmpeg";
    EXPECT_TRUE(replies.of("counts").has_value()) << "capture_counts waited for ffmpeg";
    ASSERT_TRUE(answered) << "no answer";
    // A stopped ffmpeg is interrupted after a while; the answer came first.
    EXPECT_EQ(err.find("ffmpeg stopped reading frames"), std::string::npos) << "the answer waited for ffmpeg: " << err;
    EXPECT_EQ(*replies.of(c.command), R"({"ok":null})");
    if (c.file_stays) {
      EXPECT_EQ(state, 'T') << "ffmpeg was not left to finish the file";
      EXPECT_TRUE(finish_pending) << "nothing waits for the file's finish";
      ASSERT_TRUE(wait_for_recording(file, kPatience)) << "the file was never finished";
      EXPECT_GT(file_duration(file), 0.0) << "the recording does not read back";
    } else {
      EXPECT_NE(state, 'T') << "the recording no longer kept was left running";
      EXPECT_FALSE(std::filesystem::exists(file)) << "the recording of a call not kept is still there";
      EXPECT_EQ(command_answer("capture_stop"), "null");
    }
    ASSERT_TRUE(eventually([] { return !call_finishing().load(); }, kPatience));
  }
}

// A recording stopped at once holds what was captured, or is not there.
TEST_F(RecordedCall, AStopRightAfterTheStartLeavesNoEmptyFile) {
  const std::string id = start_recorded_call();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(command_answer("capture_stop"), "null");
  const auto file = *recording_path(id);
  ASSERT_TRUE(wait_for_recording(file, kPatience));
  if (std::filesystem::exists(file)) {
    EXPECT_GT(file_duration(file), 0.0) << std::filesystem::file_size(file) << " bytes";
    EXPECT_FALSE(pictures(file).empty());
  }
}

// Pictures and sound sit in the file when they happened in the call: the
// window turns white and the microphone goes quiet together, then the window
// turns red; in the file, at the same moments, the frame rate the call's.
TEST_F(RecordedCall, TheFileKeepsTheCallsTimeLine) {
  const auto called = Clock::now();
  const std::string id = start_recorded_call();
  const auto returned = Clock::now();
  ASSERT_FALSE(id.empty());
  const auto file = *recording_path(id);
  // The file reads back while it is written: wait until it holds the
  // microphone (ffmpeg opens the sound server a while after its start).
  ASSERT_TRUE(eventually(
      [&] {
        const auto quiet = silences(file);
        return !quiet.empty() && quiet[0].first < 0.1 && quiet[0].second > 0 && file_duration(file) > 1.0;
      },
      kPatience, 500ms))
      << "no sound came into the recording";
  const auto white = Clock::now();
  window_->paint(0xffffff);
  auto muted = pulse_->tool({"pactl", "set-source-mute", "mic", "1"}, 30s);
  ASSERT_TRUE(muted && muted->ok());
  const auto muted_by = Clock::now();
  std::this_thread::sleep_for(5s);
  const auto red = Clock::now();
  window_->paint(0xff0000);
  std::this_thread::sleep_for(3s);
  const auto stop = Clock::now();
  EXPECT_EQ(command_answer("capture_stop"), "null");
  const auto stopped = Clock::now();
  ASSERT_TRUE(wait_for_recording(file, kPatience));

  // The recording starts inside the start: between its call and its answer.
  auto inside_start = [&](Clock::time_point at) { return std::pair(seconds(at - returned), seconds(at - called)); };
  const auto pics = pictures(file);
  ASSERT_GT(pics.size(), 100u);
  const double white_in_file = first_showing(pics, {255, 255, 255});
  const double red_in_file = first_showing(pics, {255, 0, 0});
  // A change is captured by the next grab (a frame later at most) and
  // shown from the next frame of the file.
  const double tolerance = 3 * kFrame;
  EXPECT_NEAR(red_in_file - white_in_file, seconds(red - white), tolerance)
      << "white at " << white_in_file << " s, red at " << red_in_file << " s";
  const auto [white_early, white_late] = inside_start(white);
  EXPECT_GE(white_in_file, white_early - tolerance);
  EXPECT_LE(white_in_file, white_late + tolerance);
  const double duration = file_duration(file);
  EXPECT_GE(duration, seconds(stop - returned) - tolerance);
  // The sound's first packets carry the time they were heard, up to the sound
  // server's buffer before ffmpeg read them: on a loaded machine the file can
  // begin that much before the call's start.
  constexpr double kSoundBuffer = 0.5;
  EXPECT_LE(duration, seconds(stopped - called) + tolerance + kSoundBuffer);
  // Constant rate: a frame each interval from the start to the end.
  const std::string streams = tool_output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "stream=r_frame_rate", "-of", "default=noprint_wrappers=1", file.string()});
  EXPECT_NE(streams.find("r_frame_rate=24/1"), std::string::npos) << streams;
  // (The video's own span: the file's duration also covers the sound, which may start a little early.)
  EXPECT_NEAR(static_cast<double>(pics.size()), (pics.back().time - pics.front().time) / kFrame + 1, 3.0);
  // The sound goes quiet with the white picture. Looser: the times of the
  // sound are the sound server's, and its sine source, which hands its sound
  // out in blocks of about two seconds, comes out up to about 0.7 s early
  // here, and 1.1 s early once in five runs on a loaded machine.
  // The mute is the last silence; a loaded sound server may leave short gaps
  // of its own before it, which say nothing of the time line.
  const auto quiet = silences(file);
  ASSERT_GE(quiet.size(), 2u) << "the sound starts, then stops";
  EXPECT_NEAR(quiet.back().first, white_in_file + seconds(muted_by - white) / 2, 1.5)
      << "white at " << white_in_file << " s";
  (void)pulse_->tool({"pactl", "set-source-mute", "mic", "0"}, 30s);
}

// The stop answers before ffmpeg has read the last of the sound (the sine
// source here hands its sound out in blocks of about two seconds), yet the
// file holds sound and picture up to the stop: the call's audio, taken
// right after the stop, is as long as the picture, and the picture as long
// as the call.
TEST_F(RecordedCall, TheStoppedFileHoldsSoundAndPictureUpToTheStop) {
  const std::string id = start_recorded_call();
  const auto returned = Clock::now();
  ASSERT_FALSE(id.empty());
  const auto file = *recording_path(id);
  ASSERT_TRUE(eventually([&] { return file_duration(file) > 1.0; }, kPatience, 200ms)) << "no recording came";
  std::this_thread::sleep_for(3s);
  const auto stop = Clock::now();
  EXPECT_EQ(command_answer("capture_stop"), "null");
  const std::string pieces = command_answer("call_audio", {{"id", id}});
  auto parsed = parse_json(pieces);
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 1 && (*parsed)[0].contains("path")) << pieces;
  const double sound = probed(tool_output({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                           "default=noprint_wrappers=1", (*parsed)[0]["path"].get<std::string>()}),
                              "duration");
  const auto stream_duration = [&](const char* stream) {
    return probed(tool_output({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration",
                               "-of", "default=noprint_wrappers=1", file.string()}),
                  "duration");
  };
  const double picture = stream_duration("v");
  // The file's time starts within the start; its picture lasts until the stop.
  EXPECT_GE(picture, seconds(stop - returned) - 3 * kFrame);
  EXPECT_GE(stream_duration("a"), picture - 0.2) << "the file's sound ends before its picture";
  EXPECT_GE(sound, picture - 0.2) << "the call's audio was cut from a file still being written";
}

// A sound source that stops delivering (here the microphone suspended at
// the server) right before the stop keeps ffmpeg waiting for sound that
// never comes: it reads no more pictures, and not even an interrupt ends
// it. The stop ends ffmpeg's sound inputs where they stand: ffmpeg finishes
// the file itself, nothing is killed, and what was recorded stays.
TEST_F(RecordedCall, AStopFinishesTheFileWhenTheSoundSourceStopsDelivering) {
  const std::string id = start_recorded_call();
  ASSERT_FALSE(id.empty());
  const auto file = *recording_path(id);
  double before = -1;
  ASSERT_TRUE(eventually([&] { return (before = file_duration(file)) >= 2.0; }, kPatience, 200ms))
      << "the recording did not read back while it was written: " << before << " s";
  auto suspended = pulse_->tool({"pactl", "suspend-source", "mic", "1"}, 30s);
  ASSERT_TRUE(suspended && suspended->ok());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(command_answer("capture_stop"), "null");
  const bool finished = wait_for_recording(file, kPatience);
  const std::string err = ::testing::internal::GetCapturedStderr();
  (void)pulse_->tool({"pactl", "suspend-source", "mic", "0"}, 30s);
  ASSERT_TRUE(finished) << "the file was never finished";
  EXPECT_EQ(err.find("capture: recording did not finalize"), std::string::npos) << err;
  EXPECT_EQ(tool_output({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true), "")
      << "the file does not decode";
  EXPECT_GE(file_duration(file), before) << "the recording lost what it held";
}

// The sound server goes away in the middle of a recorded call: what was
// recorded until then stays in the file, and the loss is written out.
TEST_F(RecordedCall, LosingTheSoundServerKeepsTheRecordingSoFar) {
  ::testing::internal::CaptureStderr();
  const std::string id = start_recorded_call();
  ASSERT_FALSE(id.empty());
  const auto file = *recording_path(id);
  // The file reads back while it is written; wait for two seconds of it.
  double before = -1;
  const bool grew = eventually([&] { return (before = file_duration(file)) >= 2.0; }, kPatience, 200ms);
  const pid_t daemon = child_named("pulseaudio");
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(eventually([] { return child_named("ffmpeg") == 0; }, kPatience)) << "ffmpeg went on";
  EXPECT_EQ(command_answer("capture_stop"), "null");
  EXPECT_TRUE(wait_for_recording(file, kPatience));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(grew) << "the recording did not read back while it was written: " << before << " s";
  const double after = file_duration(file);
  EXPECT_GE(after, before) << "the recording lost what it held";
  EXPECT_EQ(tool_output({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true), "")
      << "the file does not decode";
  EXPECT_NE(err.find("capture: recording: ffmpeg stopped taking frames; the recording ends here"), std::string::npos)
      << err;
  EXPECT_NE(err.find("capture: microphone stream: "), std::string::npos) << err;
  EXPECT_NE(err.find("capture: system audio stream: "), std::string::npos) << err;
}

// The microphone is unplugged in the middle of a recorded call. The sound
// server moves a recording stream whose source goes to what is left, here
// the speakers' monitor: the file's microphone track would carry the other
// side a second time. The recording's microphone input ends with the
// microphone instead; the other side's goes on, and the file finishes whole.
TEST_F(RecordedCall, AnUnpluggedMicrophoneIsNotRecordedFromTheSpeakers) {
  const std::string id = start_recorded_call();
  ASSERT_FALSE(id.empty());
  const auto file = *recording_path(id);
  ASSERT_TRUE(eventually([&] { return file_duration(file) >= 1.0; }, kPatience, 200ms)) << "no recording";
  // The recording streams on the speakers' monitor: ffmpeg's call audio and
  // the call's own system audio (the call's microphone stream ends with its
  // device), and not ffmpeg's microphone.
  auto on_the_monitor = [&] {
    auto sources = pulse_->tool({"pactl", "list", "short", "sources"}, 30s);
    auto outputs = pulse_->tool({"pactl", "list", "short", "source-outputs"}, 30s);
    if (!sources || !sources->ok() || !outputs || !outputs->ok()) return -1;
    std::string monitor;
    std::istringstream source_lines(sources->out);
    for (std::string line; std::getline(source_lines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      if (name == "speakers.monitor") monitor = index;
    }
    int count = 0;
    std::istringstream output_lines(outputs->out);
    for (std::string line; std::getline(output_lines, line);) {
      std::istringstream fields(line);
      std::string index, source;
      fields >> index >> source;
      if (source == monitor) ++count;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return on_the_monitor() == 2; }, kPatience)) << "not recording both sides";
  ASSERT_TRUE(pulse_->unload_module("module-sine-source"));
  // The server moves a stream as the source goes, before the loss is told.
  ASSERT_TRUE(eventually(
      [&] {
        const auto panel = events_->sent();
        return std::any_of(panel.begin(), panel.end(), [](const RecordingEmitter::Sent& e) {
          return e.payload.is_string() && e.payload.get<std::string>().find("microphone_lost") != std::string::npos;
        });
      },
      kPatience))
      << "the loss was not told";
  EXPECT_TRUE(eventually([&] { return on_the_monitor() == 2; }, kPatience))
      << "the recording's microphone input follows the server to the speakers: " << on_the_monitor();
  const double before = file_duration(file);
  EXPECT_EQ(command_answer("capture_stop"), "null");
  ASSERT_TRUE(wait_for_recording(file, kPatience));
  EXPECT_EQ(tool_output({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true), "")
      << "the file does not decode";
  EXPECT_GE(file_duration(file), before) << "the recording lost what it held";
}

}  // namespace
}  // namespace korvel
