// Screen capture costs, as a plain program, under an X server of its own
// (1920 x 1080, filled with a busy picture that changes every second):
//  1. Per frame at 1280 and 1920 wide: the X11 grab of the whole display,
//     the scaling to the output size, the difference hash, and the JPEG
//     encoding (quality 70, 4:2:0) of a frame that passes the gate.
//  2. CPU of a running screen stream of that display for `seconds` each:
//     5 frames/s without recording, 24 frames/s with the ffmpeg recording
//     (our process and the ffmpeg child apart), as a share of one core.
//
// Usage: bench_screen_bench [seconds per stream run, default 10]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "capture/desktop_part/screen_stream.h"
#include "capture/desktop_part/video_frames.h"
#include "platform/desktop_part/screen_capture.h"
#include "support/private_x.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#undef Bool

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Paints the root window with blocks of random grey levels.
void paint_busy(Display* d, unsigned seed) {
  std::mt19937 rng(seed);
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (int y = 0; y < h; y += 24) {
    for (int x = 0; x < w; x += 32) {
      const unsigned v = rng() & 0xff;
      XSetForeground(d, gc, (v << 16) | ((v ^ 0x55) << 8) | (255 - v));
      XFillRectangle(d, DefaultRootWindow(d), gc, x, y, 32, 24);
    }
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

void per_frame(std::uint32_t out_w, std::uint32_t out_h) {
  auto grabber = open_screen_grabber({ScreenTarget::Kind::kDisplay, 0, 0, {}});
  if (!grabber) {
    std::printf("grabber: %s\n", grabber.error().message.c_str());
    return;
  }
  BgraImage native, scaled;
  constexpr int kRounds = 40;
  double grab = 0, scale = 0, hash = 0, jpeg = 0;
  std::size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    if (!(*grabber)->grab(native)) return;
    grab += ms_since(t);
    t = Clock::now();
    scale_bgra(native, out_w, out_h, scaled);
    scale += ms_since(t);
    t = Clock::now();
    volatile std::uint64_t h = difference_hash(scaled.pixels.data(), scaled.pixels.size(), out_w, out_h, scaled.stride);
    (void)h;
    hash += ms_since(t);
    t = Clock::now();
    auto encoded = encode_jpeg(scaled.pixels.data(), out_w, out_h, scaled.stride);
    jpeg += ms_since(t);
    bytes += encoded ? encoded->size() : 0;
  }
  std::printf("%4ux%-4u  grab %.2f ms  scale %.2f ms  hash %.4f ms  jpeg %.2f ms  (%.0f KB)  total %.2f ms/frame\n",
              out_w, out_h, grab / kRounds, scale / kRounds, hash / kRounds, jpeg / kRounds, bytes / 1024.0 / kRounds,
              (grab + scale + hash + jpeg) / kRounds);
}

void stream_cpu(Display* d, int seconds, bool recording, const std::filesystem::path& dir) {
  ChosenSource source;
  source.kind = "screen";
  source.label = "Entire screen";
  source.target = {ScreenTarget::Kind::kDisplay, 0, 0, {}};
  source.width = 1920;
  source.height = 1080;
  std::optional<std::filesystem::path> file;
  if (recording) file = dir / "bench.mp4";
  const double self0 = cpu_seconds(RUSAGE_SELF);
  const double kids0 = cpu_seconds(RUSAGE_CHILDREN);
  auto streams = start_capture_streams(true, source, file, false);
  if (!streams) {
    std::printf("stream: %s\n", streams.error().message.c_str());
    return;
  }
  std::uint64_t frames = 0;
  const auto start = Clock::now();
  for (int s = 0; s < seconds; ++s) {
    paint_busy(d, static_cast<unsigned>(s + 100));  // a new picture every second
    const auto until = start + std::chrono::seconds(s + 1);
    std::optional<CaptureItem> item;
    while (streams->queue.recv_until(until, item) == RecvStatus::kItem) {
      if (std::holds_alternative<VideoFrame>(*item)) ++frames;
    }
  }
  const double self = cpu_seconds(RUSAGE_SELF) - self0;  // includes the painting, a small share
  stop_capture_streams(*streams);
  const double kids = cpu_seconds(RUSAGE_CHILDREN) - kids0;
  std::printf("%2d frames/s %-13s: korvel %.1f%% of a core, ffmpeg %.1f%%, %llu frames sent in %d s\n",
              recording ? 24 : 5, recording ? "(recording)" : "", 100.0 * self / seconds, 100.0 * kids / seconds,
              static_cast<unsigned long long>(frames), seconds);
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  using namespace korvel;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  char name[] = "/tmp/korvel-screen-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  const std::filesystem::path dir = name;
  // Never the user's sound server.
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-pulse").string()).c_str(), 1);
  testing::PrivateX x("1920x1080x24");
  if (!x.ok()) {
    std::printf("Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  paint_busy(d, 1);
  std::printf("per frame (display 1920x1080 grabbed, scaled, hashed, encoded; mean of 40):\n");
  per_frame(1280, 720);
  per_frame(1920, 1080);
  std::printf("stream of the display, %d s each (no sound server: video only):\n", seconds);
  stream_cpu(d, seconds, false, dir);
  stream_cpu(d, seconds, true, dir);
  XCloseDisplay(d);
  std::error_code ignored;  // a left-over folder in /tmp is harmless
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
