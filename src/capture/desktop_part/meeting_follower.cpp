#include "capture/desktop_part/meeting_follower.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "capture/diagnostics.h"

namespace korvel {
namespace {

void follow_one_pass(FollowerContext& context) {
  const std::optional<std::string> title = context.titles(context.window_id);
  // A title that cannot be read counts as another tab showing.
  const bool hide = !title || !title_matches(context.tab_title, *title);
  if (hide == context.video_paused) return;
  if (Status st = context.set_hidden(hide); !st) {
    // Tried again on the next pass.
    capture_diagnostic(fmt::format("capture: could not follow the meeting tab: {}", st.error().message));
    return;
  }
  context.video_paused = hide;
  capture_diagnostic(hide ? "capture: another tab is showing, video paused"
                          : "capture: meeting tab is back, video resumed");
}

// Waits `pass`, looking at `stop` at least every 50 ms; false once it is
// raised, so a stopped call gets no further pass.
bool wait_for_pass(const std::atomic<bool>& stop, std::chrono::milliseconds pass) {
  constexpr std::chrono::milliseconds kLook(50);
  const auto until = std::chrono::steady_clock::now() + pass;
  for (;;) {
    if (stop.load()) return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kLook));  // resumed after signals
  }
}

}  // namespace

void follow_meeting_tab(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CaptureStats> stats,
                        std::optional<FollowerContext> context, std::chrono::milliseconds pass) {
  if (stop->load()) return;
  std::uint64_t seconds = 0;
  std::uint64_t last_me = 0;
  std::uint64_t last_them = 0;
  for (;;) {
    if (!wait_for_pass(*stop, pass)) break;
    if (context) follow_one_pass(*context);
    ++seconds;
    if (seconds % 60 == 0) {
      const std::uint64_t me = stats->me_chunks.load(std::memory_order_relaxed);
      const std::uint64_t them = stats->them_chunks.load(std::memory_order_relaxed);
      capture_diagnostic(fmt::format("capture: minute {} me {} chunks (+{}), them {} chunks (+{})", seconds / 60, me,
                                     me - last_me, them, them - last_them));
      last_me = me;
      last_them = them;
    }
    if (stop->load()) break;
  }
}

}  // namespace korvel
