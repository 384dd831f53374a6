// The picker window of our own under an X server of the test's own: it
// shows, answers the keyboard, and its answer becomes the chosen source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "capture/chosen_source.h"
#include "capture/source_picker.h"
#include "platform/screen_capture.h"
#include "support/private_x.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// The picker window's id once it is on the screen; 0 after `wait`.
std::uint32_t find_picker(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (auto content = list_screen_content(); content) {
      for (const auto& w : content->windows) {
        if (w.title == "Choose what to share") return w.id;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

bool press(std::uint32_t window, const char* key) {
  auto r = run_process({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", key},
                       {.deadline = std::chrono::milliseconds(10000)});
  return r && r->ok();
}

// Runs the picker twice: Return shares the first row (the whole display),
// Escape cancels and leaves the slot alone. Answers what went wrong, or "".
std::string pick_then_cancel() {
  clear_chosen_source();
  std::optional<Result<Json>> answer;
  std::thread chooser([&] { answer = capture_choose(20s); });
  const std::uint32_t picker = find_picker(10s);
  if (picker == 0 || !press(picker, "Return")) return "the picker did not show or take Return";
  chooser.join();
  if (!answer || !*answer) return "no answer to Return";
  if (dump_json(**answer) != R"({"kind":"screen","label":"Entire screen"})") return "Return: " + dump_json(**answer);
  auto source = take_chosen_source();
  if (!source || source->width != 1024 || source->target.kind != ScreenTarget::Kind::kDisplay) return "slot after Return";

  std::thread canceller([&] { answer = capture_choose(20s); });
  const std::uint32_t second = find_picker(10s);
  if (second == 0 || !press(second, "Escape")) return "the picker did not show again or take Escape";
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
