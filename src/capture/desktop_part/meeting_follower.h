// The meeting-tab follower: one thread per call. Once a second it compares
// the captured browser window's title with the picked tab's title and, while
// another tab is showing, blanks the recorded video (switching back when the
// meeting tab returns). Every 60 passes it writes the call's chunk counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "capture/capture_item.h"
#include "capture/desktop_part/video_frames.h"

namespace korvel {

// Present only when the call records a video of a browser tab.
struct FollowerContext {
  std::string tab_title;
  std::uint32_t window_id = 0;
  // Blanks (true) or restores (false) the stream's video; fails with the
  // stream's error text. Holds its own reference to the stream.
  std::function<Status(bool hide)> set_hidden;
  TitleReader titles = window_title;
  bool video_paused = false;
};

// The thread body. Returns once it sees `stop` raised: it is looked at after
// each pass and every 50 ms of the wait between passes (`pass`, 1 s in a
// call), and a stop seen during the wait ends the thread without another
// pass, so the caller can join it straight after raising the flag. Lines on
// standard error: "capture: another tab is showing, video paused",
// "capture: meeting tab is back, video resumed", "capture: could not follow
// the meeting tab: <text>", and every 60 passes
// "capture: minute M me N chunks (+D), them N chunks (+D)".
void follow_meeting_tab(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CaptureStats> stats,
                        std::optional<FollowerContext> context,
                        std::chrono::milliseconds pass = std::chrono::seconds(1));

}  // namespace korvel
