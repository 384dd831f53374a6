// The picker window of our own under an X server of the test's own: it
// shows, answers the keyboard, and its answer becomes the chosen source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/process.h"
#include "capture/chosen_source.h"
#include "capture/source_picker.h"
#include "platform/screen_capture.h"
#include "support/private_x.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// What the child is doing, for the watchdog's message.
std::atomic<const char*> stage{"starting"};

// The child's last resort: every wait below has its own deadline, and this
// ends the child with the stage it was in should anything still hang.
constexpr unsigned kWatchdogSeconds = 150;
void on_watchdog(int) {
  const char* at = stage.load();
  constexpr const char kPrefix[] = "the picker test hung while: ";
  (void)!::write(2, kPrefix, sizeof kPrefix - 1);
  (void)!::write(2, at, std::strlen(at));
  (void)!::write(2, "\n", 1);
  std::_Exit(3);
}

// The ids of the picker windows on the screen.
std::vector<std::uint32_t> pickers_on_screen() {
  std::vector<std::uint32_t> ids;
  if (auto content = list_screen_content(); content) {
    for (const auto& w : content->windows) {
      if (w.title == "Choose what to share") ids.push_back(w.id);
    }
  }
  return ids;
}

// The picker window's id once it is on the screen; 0 after `wait`.
std::uint32_t find_picker(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (auto ids = pickers_on_screen(); !ids.empty()) return ids.front();
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Whether the window left the screen within `wait`: a picker answers before
// its window goes, and the next one must not be mistaken for it.
bool picker_gone(std::uint32_t window, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    const auto ids = pickers_on_screen();
    if (std::ranges::find(ids, window) == ids.end()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Focuses the window and presses the key; "" or what xdotool said.
std::string press(std::uint32_t window, const char* key) {
  auto r = run_process({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", key},
                       {.deadline = std::chrono::milliseconds(10000)});
  if (!r) return r.error().message;
  return r->ok() ? "" : process_error("xdotool", *r).message;
}

// Runs the picker twice: Return shares the first row (the whole display),
// Escape cancels and leaves the slot alone. Answers what went wrong, or "".
// Every wait is bounded; a chooser still waiting is joined within its 20 s.
std::string pick_then_cancel() {
  clear_chosen_source();
  std::optional<Result<Json>> answer;
  stage = "showing the first picker";
  std::jthread chooser([&] { answer = capture_choose(20s); });
  const std::uint32_t picker = find_picker(10s);
  if (picker == 0) return "the picker did not show within 10 s";
  stage = "pressing Return";
  if (auto fault = press(picker, "Return"); !fault.empty()) return "pressing Return: " + fault;
  stage = "waiting for the answer to Return";
  chooser.join();
  if (!answer || !*answer) return "no answer to Return";
  if (dump_json(**answer) != R"({"kind":"screen","label":"Entire screen"})") return "Return: " + dump_json(**answer);
  auto source = take_chosen_source();
  if (!source || source->width != 1024 || source->target.kind != ScreenTarget::Kind::kDisplay) return "slot after Return";
  stage = "waiting for the first picker to go";
  if (!picker_gone(picker, 10s)) return "the first picker stayed on the screen after it answered";

  stage = "showing the second picker";
  std::jthread canceller([&] { answer = capture_choose(20s); });
  const std::uint32_t second = find_picker(10s);
  if (second == 0) return "the picker did not show again within 10 s";
  stage = "pressing Escape";
  if (auto fault = press(second, "Escape"); !fault.empty()) return "pressing Escape: " + fault;
  stage = "waiting for the answer to Escape";
  canceller.join();
  if (!answer || !*answer || dump_json(**answer) != "null") return "Escape did not answer null";
  if (take_chosen_source()) return "Escape changed the slot";
  return "";
}

TEST(PickerWindow, KeyboardPicksAndCancels) {
  testing::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  testing::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::PrivateX x;
  ASSERT_TRUE(x.ok()) << x.error();
  // In a child process: GTK keeps its display connection for the process and
  // ends the process when that server goes, so the child exits first.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::signal(SIGALRM, on_watchdog);
        ::alarm(kWatchdogSeconds);
        const std::string fault = pick_then_cancel();
        if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PickerWindow, NoDisplayFailsAtOnce) {
  testing::ScopedEnv display("DISPLAY", nullptr);
  auto answer = capture_choose(5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Picker failed");
}

}  // namespace
}  // namespace korvel
