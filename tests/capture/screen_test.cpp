// The screen layer and the call's screen stream under an X server of the
// test's own, with test windows that carry titles and WM_CLASS values.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "capture/desktop_part/meeting_follower.h"
#include "capture/desktop_part/screen_stream.h"
#include "capture/stream_recording.h"
#include "platform/desktop_part/screen_capture.h"
#include "support/private_pulse.h"
#include "support/private_x.h"
#include "support/temp_dir.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulse;
using testing::PrivateX;
using testing::ScopedEnv;
using testing::TempDir;

// A top-level window of the test, painted in two halves.
class TestWindow {
 public:
  TestWindow(Display* d, const std::string& title, const std::string& wm_class, int x, int w = 320, int h = 200)
      : d_(d) {
    // Every window sits at y = 10 without a border, so tests place windows apart by x alone and
    // can work out their joint bounds.
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), x, 10, w, h, 0, 0, 0);
    // Xlib's struct wants plain char pointers, hence the casts. Class and title are set before the
    // window is mapped, so it is never on the screen without them.
    XClassHint hint{const_cast<char*>("test"), const_cast<char*>(wm_class.c_str())};
    XSetClassHint(d, window_, &hint);
    set_title(title);
    XMapWindow(d, window_);
    XSync(d, False);
    // Drawing into a window that isn't viewable yet is lost, so the first paint waits a little
    // after the map request.
    std::this_thread::sleep_for(100ms);
    paint(false);
  }
  // Windows are locals of a test body, so they are destroyed before TearDown closes the connection
  // that d_ points to.
  ~TestWindow() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  // X resource ids fit in 32 bits even where Xlib's type is wider, so nothing is cut off.
  std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }

  // The length is passed in bytes, so titles outside ASCII such as "Notes ✓" arrive whole.
  // Replacing the property lets a test switch tabs on a living window, and the sync means the
  // server has the new title on return.
  void set_title(const std::string& title) {
    XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XSync(d_, False);
  }

  // Left half black and right half white, or the other way round.
  void paint(bool swapped) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, window_, &a);
    GC gc = XCreateGC(d_, window_, 0, nullptr);
    XSetForeground(d_, gc, swapped ? 0xffffff : 0x000000);
    XFillRectangle(d_, window_, gc, 0, 0, a.width / 2, a.height);
    XSetForeground(d_, gc, swapped ? 0x000000 : 0xffffff);
    // The right half takes what the left one leaves, so an odd width has no unpainted column: 321
    // splits into 160 and 161.
    XFillRectangle(d_, window_, gc, a.width / 2, 0, a.width - a.width / 2, a.height);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window window_;
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    // A null name means the DISPLAY variable, which has to name the private server by now; x_ is a
    // member, so it was constructed before SetUp runs.
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, so the display may still be null. The
    // connection is closed here while x_ is still alive, because Xlib by default ends the process
    // when it loses its server.
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Builds by hand the choice a picker would have left; giving a tab title turns the window into a
  // tab. The size is fixed at TestWindow's default of 320 x 200, so a window made with another
  // size would not match its source.
  ChosenSource window_source(const TestWindow& w, std::optional<std::string> tab = std::nullopt) {
    ChosenSource s;
    s.kind = tab ? "tab" : "window";
    s.label = "test";
    s.window_id = w.id();
    s.tab_title = std::move(tab);
    s.target = {ScreenTarget::Kind::kWindow, 0, w.id(), {}};
    s.width = 320;
    s.height = 200;
    return s;
  }

  // The frames that arrive within `wait`.
  static std::vector<VideoFrame> frames_within(CaptureReceiver& queue, std::chrono::milliseconds wait) {
    std::vector<VideoFrame> frames;
    const auto until = std::chrono::steady_clock::now() + wait;
    std::optional<CaptureItem> item;
    // Keeps receiving for the whole wait instead of returning at the first frame, so one frame
    // means that no second one followed and an empty answer means that none came. Audio chunks are
    // dropped, and a queue that closes ends the loop early.
    while (queue.recv_until(until, item) == RecvStatus::kItem) {
      if (auto* f = std::get_if<VideoFrame>(&*item)) frames.push_back(*f);
    }
    return frames;
  }

  // Declared first because pulse_ builds its path from it.
  TempDir dir_;
  // No sound server unless a test starts its own: never the user's.
  ScopedEnv pulse_{"PULSE_SERVER", ("unix:" + (dir_ / "no-pulse").string()).c_str()};
  PrivateX x_;
  Display* display_ = nullptr;
};

TEST_F(ScreenTest, ListsWindowsWithTitlesAndClasses) {
  // The two windows span x 10 to 329 and 400 to 719, so neither covers the other and both fit the
  // 1024 pixel screen.
  TestWindow meeting(display_, "Weekly sync - Chromium", "Chromium", 10);
  TestWindow notes(display_, "Notes ✓", "Gedit", 400);
  auto content = list_screen_content();
  ASSERT_TRUE(content) << content.error().message;
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_EQ(content->displays[0].width, 1024u);
  std::map<std::uint32_t, WindowInfo> by_id;
  // Looking windows up by id keeps the test independent of the list's order and of other windows
  // in it.
  for (const auto& w : content->windows) by_id[w.id] = w;
  ASSERT_TRUE(by_id.contains(meeting.id()));
  EXPECT_EQ(by_id[meeting.id()].title, "Weekly sync - Chromium");
  EXPECT_EQ(by_id[meeting.id()].wm_class, "Chromium");
  EXPECT_EQ(by_id[notes.id()].title, "Notes ✓");
  EXPECT_EQ(by_id[notes.id()].width, 320u);
  EXPECT_EQ(x11_window_title(notes.id()), "Notes ✓");
  EXPECT_EQ(x11_window_title(0x7ffffff), std::nullopt);  // no such window: no title, no crash
}

TEST_F(ScreenTest, GrabsWindowDisplayAndApplication) {
  TestWindow a(display_, "A", "Gedit", 10);
  TestWindow b(display_, "B", "Gedit", 500);
  const ScreenTarget targets[] = {{ScreenTarget::Kind::kWindow, 0, a.id(), {}},
                                  {ScreenTarget::Kind::kDisplay, 0, 0, {}},
                                  {ScreenTarget::Kind::kApplication, 0, 0, "Gedit"}};
  // The application's picture spans both Gedit windows: from x = 10 to 500 + 320 = 820 is 810
  // wide, and both are 200 high at the same y.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{320, 200}, {1024, 768}, {810, 200}};
  for (int i = 0; i < 3; ++i) {
    auto grabber = open_screen_grabber(targets[i]);
    ASSERT_TRUE(grabber) << grabber.error().message;
    BgraImage image;
    ASSERT_TRUE((*grabber)->grab(image));
    EXPECT_EQ(std::make_pair(image.width, image.height), sizes[i]);
  }
  auto grabber = open_screen_grabber(targets[0]);
  BgraImage image;
  ASSERT_TRUE((*grabber)->grab(image));
  // Four bytes make a pixel, so index 4 * 300 is pixel 300 of the top row, right of the middle at
  // 160.
  EXPECT_EQ(image.pixels[0], 0);          // left half black
  EXPECT_EQ(image.pixels[4 * 300], 255);  // right half white
  // A missing window is refused when the grabber is opened, not at the first grab.
  EXPECT_FALSE(open_screen_grabber({ScreenTarget::Kind::kWindow, 0, 0x7ffffff, {}}));
}

TEST_F(ScreenTest, FramesOnlyWhenThePictureChanges) {
  TestWindow w(display_, "Notes", "Gedit", 10);
  auto streams = start_capture_streams(true, window_source(w), std::nullopt, false);
  ASSERT_TRUE(streams) << streams.error().message;
  auto first = frames_within(streams->queue, 1500ms);
  ASSERT_EQ(first.size(), 1u);
  // This value belongs to the black-left, white-right painting, so a change to TestWindow::paint
  // can change it.
  EXPECT_EQ(first[0].hash, "1818181818181818");
  EXPECT_EQ(first[0].width, 320u);
  w.paint(true);
  auto second = frames_within(streams->queue, 1500ms);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].hash, first[0].hash);
  set_stream_sharing(*streams, false);
  // The picture does change here; otherwise an empty queue could just mean there was nothing new
  // to send.
  w.paint(false);
  EXPECT_TRUE(frames_within(streams->queue, 1000ms).empty());  // not sharing
  stop_capture_streams(*streams);
}

TEST_F(ScreenTest, TheSecretWindowIsNeverSent) {
  TestWindow w(display_, "Password Vault", "Keepass", 10);
  ::testing::internal::CaptureStderr();
  auto streams = start_capture_streams(true, window_source(w), std::nullopt, false);
  ASSERT_TRUE(streams) << streams.error().message;
  // An empty queue alone would also fit a stream that never grabbed anything; the stderr line
  // checked below shows that a frame was taken and then dropped.
  EXPECT_TRUE(frames_within(streams->queue, 1500ms).empty());
  stop_capture_streams(*streams);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("capture: frame dropped, the window title says it is a secret"), std::string::npos) << err;
}

TEST_F(ScreenTest, FollowerPausesWhileAnotherTabCoversTheMeeting) {
  // The daemon has speakers but no microphone source, which is why the closing line checked below
  // counts 0 me chunks and leaves the them count open.
  PrivatePulse pulse(dir_ / "pulse", {"module-null-sink sink_name=speakers"});
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  // The chosen tab is "Weekly sync", so the counter in front and the browser's name behind must
  // not hinder the match. The title set on return has no counter and must match as well.
  TestWindow browser(display_, "(2) Weekly sync - Google Chrome", "Google-chrome", 10);
  const auto file = dir_ / "Recordings" / "call.mp4";
  std::filesystem::create_directories(file.parent_path());
  ::testing::internal::CaptureStderr();
  auto streams = start_capture_streams(true, window_source(browser, "Weekly sync"), file, false);
  ASSERT_TRUE(streams) << streams.error().message;
  EXPECT_EQ(frames_within(streams->queue, 1500ms).size(), 1u);  // the meeting tab shows
  // The title changes before the picture, so the new painting never shows under the meeting's
  // title; the repaint makes sure there is a new picture that could leak.
  browser.set_title("Inbox - Google Chrome");
  browser.paint(true);
  EXPECT_TRUE(frames_within(streams->queue, 2500ms).empty());  // another tab: nothing reaches the service
  browser.set_title("Weekly sync - Google Chrome");
  browser.paint(false);
  // Leaves the follower time to notice the meeting's title again before the stop, or the resumed
  // line would be missing.
  std::this_thread::sleep_for(2500ms);
  // A weak pointer, so that the test itself doesn't keep the stream alive and spoil the check
  // after the stop.
  const std::weak_ptr<ScreenStream> stream = streams->screen;
  stop_capture_streams(*streams);
  // The follower holds the stream and reads the window's title; once the stop
  // returns it has ended, and the test's X server can go.
  EXPECT_TRUE(stream.expired()) << "a capture thread outlives the stop";
  // The file may be finished only after the stop has returned, so ffprobe has to wait for it.
  EXPECT_TRUE(wait_for_recording(file, std::chrono::seconds(60))) << "the recording was never finished";
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto paused = err.find("capture: another tab is showing, video paused");
  const auto resumed = err.find("capture: meeting tab is back, video resumed");
  // Both lines are checked for first because npos is the largest value: with the resumed line
  // missing, the order check alone would still pass.
  EXPECT_NE(paused, std::string::npos) << err;
  EXPECT_NE(resumed, std::string::npos) << err;
  EXPECT_LT(paused, resumed);
  EXPECT_NE(err.find("capture: selected tab at 320x200"), std::string::npos) << err;
  EXPECT_NE(err.find("capture: stopped after me 0 chunks, them "), std::string::npos) << err;

  // The recording reads back: H.264 video and the sound. Its length follows
  // the moment ffmpeg got going, which a loaded machine delays by seconds, so
  // only "more than the first picture" is asked here.
  auto probe = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height:format=duration",
                            "-of", "default=noprint_wrappers=1", file.string()},
                           {.deadline = std::chrono::milliseconds(30000)});
  ASSERT_TRUE(probe && probe->ok()) << (probe ? probe->err : probe.error().message);
  EXPECT_NE(probe->out.find("codec_name=h264"), std::string::npos) << probe->out;
  EXPECT_NE(probe->out.find("width=320"), std::string::npos) << probe->out;
  EXPECT_NE(probe->out.find("codec_name=aac"), std::string::npos) << probe->out;
  const auto at = probe->out.find("duration=");
  ASSERT_NE(at, std::string::npos);
  // "duration=" is 9 characters long, and stod stops at the end of the number.
  EXPECT_GT(std::stod(probe->out.substr(at + 9)), 1.0);
}

TEST(Follower, MinuteLinesAndStop) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<CaptureStats>();
  // The counts are set once and stay still, so minute 1 reports all 3000 as new and minute 2
  // reports +0. Minutes are counted in passes, not by the clock, which is how 1 ms passes reach
  // minute 2 within 3 s.
  stats->me_chunks = 3000;
  stats->them_chunks = 10;
  ::testing::internal::CaptureStderr();
  std::thread follower(follow_meeting_tab, stop, stats, std::nullopt, 1ms);
  std::this_thread::sleep_for(3s);  // 120 passes even when a pass takes 20 ms on a loaded machine
  stop->store(true);
  follower.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("capture: minute 1 me 3000 chunks (+3000), them 10 chunks (+10)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("capture: minute 2 me 3000 chunks (+0), them 10 chunks (+0)\n"), std::string::npos) << err;
}

TEST(Follower, AStopDuringTheWaitEndsItWithoutAnotherPass) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto passes = std::make_shared<std::atomic<int>>(0);
  // Window 7 need not exist: the title reader is replaced below, so this test runs without an X
  // server.
  FollowerContext context{"Weekly sync", 7, [](bool) -> Status { return {}; }};
  context.titles = [passes](std::uint32_t) -> std::optional<std::string> {
    ++*passes;
    return "Weekly sync";
  };
  // A pass far longer than the test: the stop comes during the first wait.
  std::thread follower(follow_meeting_tab, stop, std::make_shared<CaptureStats>(), context, 600s);
  std::this_thread::sleep_for(100ms);
  stop->store(true);
  follower.join();
  // Zero passes also shows that the follower waits before its first look at the title, and the
  // join can only return this soon if the stop cuts the 600 s wait short.
  EXPECT_EQ(passes->load(), 0) << "a stopped call's follower read the window's title again";
}

TEST(Follower, RetriesAFailedUpdateAndTreatsAMissingTitleAsAnotherTab) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The follower's thread writes calls and applied without a lock, so the test may read them only
  // after the join.
  int calls = 0;
  std::vector<bool> applied;
  FollowerContext context{"Weekly sync", 7, [&](bool hide) -> Status {
                            // The first update fails and is not recorded. The next pass must try
                            // again, and that second call is the one that lands in applied.
                            if (++calls == 1) return fail("stream stopped");
                            applied.push_back(hide);
                            return {};
                          }};
  context.titles = [](std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
  ::testing::internal::CaptureStderr();
  std::thread follower(follow_meeting_tab, stop, std::make_shared<CaptureStats>(), context, 5ms);
  std::this_thread::sleep_for(1s);
  stop->store(true);
  follower.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Some passes follow in the second that remains, all without a title; a follower that repeated
  // its update on each would leave more than one entry.
  EXPECT_EQ(applied, std::vector<bool>{true});  // once paused, unchanged passes do nothing
  EXPECT_NE(err.find("capture: could not follow the meeting tab: stream stopped"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvel
