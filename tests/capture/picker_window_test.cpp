// The picker window of our own under an X server of the test's own: it
// shows, answers the keyboard, and its answer becomes the chosen source.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/process.h"
#include "capture/chosen_source.h"
#include "capture/desktop_part/source_picker.h"
#include "platform/desktop_part/screen_capture.h"
#include "platform/desktop_part/source_picker_window.h"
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

// What capture_choose answered, for a message.
std::string answer_text(const std::optional<Result<Json>>& answer) {
  if (!answer) return "no answer";
  return *answer ? dump_json(**answer) : "error: " + answer->error().message;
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
  if (picker == 0) {
    chooser.join();
    return "the picker did not show within 10 s; capture_choose answered " + answer_text(answer);
  }
  stage = "pressing Return";
  if (auto fault = press(picker, "Return"); !fault.empty()) return "pressing Return: " + fault;
  stage = "waiting for the answer to Return";
  chooser.join();
  if (!answer || !*answer) return "no answer to Return";
  if (dump_json(**answer) != R"({"kind":"screen","label":"Entire screen"})") return "Return: " + dump_json(**answer);
  auto source = take_chosen_source();
  if (!source || source->width != 1024 || source->target.kind != ScreenTarget::Kind::kDisplay)
    return "slot after Return";
  stage = "waiting for the first picker to go";
  if (!picker_gone(picker, 10s)) return "the first picker stayed on the screen after it answered";

  stage = "showing the second picker";
  std::jthread canceller([&] { answer = capture_choose(20s); });
  const std::uint32_t second = find_picker(10s);
  if (second == 0) {
    canceller.join();
    return "the picker did not show again within 10 s; capture_choose answered " + answer_text(answer);
  }
  stage = "pressing Escape";
  if (auto fault = press(second, "Escape"); !fault.empty()) return "pressing Escape: " + fault;
  stage = "waiting for the answer to Escape";
  canceller.join();
  if (!answer || !*answer || dump_json(**answer) != "null") return "Escape did not answer null";
  if (take_chosen_source()) return "Escape changed the slot";
  return "";
}

// Runs `scenario` in a child process under an X server of the test's own; the
// child ends with what the scenario answered (nothing: passed). In a child:
// GTK keeps its display connection for the process and ends the process when
// that server goes, so the child exits first.
void run_in_child(std::string (*scenario)()) {
  testing::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  testing::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::PrivateX x;
  ASSERT_TRUE(x.ok()) << x.error();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::signal(SIGALRM, on_watchdog);
        ::alarm(kWatchdogSeconds);
        const std::string fault = scenario();
        if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PickerWindow, KeyboardPicksAndCancels) { run_in_child(pick_then_cancel); }

// Runs GTK's loop on this thread, as the desktop shell does, and a picker
// that Escape cancels. Answers what went wrong, or "".
std::string picker_on_the_applications_loop() {
  if (!gtk_init_check(nullptr, nullptr)) return "GTK did not start";
  use_application_gtk_loop_for_picker();
  const auto gtk_thread = std::this_thread::get_id();
  // The thread the answer came on, and whether it was a cancel.
  std::promise<std::pair<std::thread::id, bool>> answered_on;
  auto answered = answered_on.get_future();
  std::string fault;
  std::thread driver([&] {
    stage = "showing the picker";
    auto shown = show_source_picker_window([&](Result<std::optional<PickerChoice>> r) {
      answered_on.set_value({std::this_thread::get_id(), r && !*r});
    });
    const std::uint32_t picker = shown ? find_picker(10s) : 0;
    if (picker == 0) {
      fault = "the picker did not show within 10 s";
    } else if (auto pressed = press(picker, "Escape"); !pressed.empty()) {
      fault = "pressing Escape: " + pressed;
    } else if (answered.wait_for(20s) != std::future_status::ready) {
      fault = "no answer to Escape within 20 s";
    } else if (auto [thread, cancelled] = answered.get(); !cancelled) {
      fault = "Escape did not answer cancelled";
    } else if (thread != gtk_thread) {
      fault = "the picker was answered on another thread than the application's GTK loop";
    }
    g_idle_add(
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  stage = "running the application's GTK loop";
  gtk_main();
  driver.join();
  return fault;
}

// Where the application's main thread runs GTK's loop, that loop makes the
// picker and answers it: GTK is never used from a second thread.
TEST(PickerWindow, TheApplicationsGtkLoopMakesIt) { run_in_child(picker_on_the_applications_loop); }

TEST(PickerWindow, NoDisplayFailsAtOnce) {
  testing::ScopedEnv display("DISPLAY", nullptr);
  auto answer = capture_choose(5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Picker failed");
}

}  // namespace
}  // namespace korvel
