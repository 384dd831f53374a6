/*
 * Polls once per pass until told to stop, pausing or resuming the video as the meeting tab's title
 * goes or returns, and reports the chunk counters every sixtieth pass.
 */
#include "capture/meeting_follower.h"

#include <fmt/format.h>

#include <thread>

#include "capture/diagnostics.h"

namespace korvel {
namespace {

void follow_one_pass(FollowerContext& context) {
  const std::optional<std::string> title = context.titles(context.window_id);
  // A title that cannot be read counts as another tab showing.
  const bool hide = !title || !title_matches(context.tab_title, *title);
  // video_paused holds the last state set_hidden accepted, so an unchanged tab causes no call and
  // no log line.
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

}  // namespace

void follow_meeting_tab(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CaptureStats> stats,
                        std::optional<FollowerContext> context, std::chrono::milliseconds pass) {
  if (stop->load()) return;
  std::uint64_t seconds = 0;
  std::uint64_t last_me = 0;
  std::uint64_t last_them = 0;
  for (;;) {
    std::this_thread::sleep_for(pass);  // resumed after signals by the library
    if (context) follow_one_pass(*context);
    // Counts passes, so the "minute" below is a real one only when `pass` is one second.
    ++seconds;
    if (seconds % 60 == 0) {
      const std::uint64_t me = stats->me_chunks.load(std::memory_order_relaxed);
      const std::uint64_t them = stats->them_chunks.load(std::memory_order_relaxed);
      // Totals with the growth since the last report: 3000 after 1000 prints "3000 chunks
      // (+2000)".
      capture_diagnostic(fmt::format("capture: minute {} me {} chunks (+{}), them {} chunks (+{})", seconds / 60, me,
                                     me - last_me, them, them - last_them));
      last_me = me;
      last_them = them;
    }
    // A stop raised during the sleep is seen only here, after one more pass has run.
    if (stop->load()) break;
  }
}

}  // namespace korvel
