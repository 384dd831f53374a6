// The quick-ask panel on a private X server, through the command table:
// toggling shows it with the keyboard focus and hides it, Escape and the
// global shortcut (pressed and released with xdotool) toggle it, `field-key`
// reports press and release, Escape follows the state the last toggle left,
// and a failed shortcut change keeps the shortcut that worked.
#include "shell/desktop_part/quick_ask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/events.h"
#include "shell/desktop_part/setup.h"
#include "support/command_answer.h"
#include "support/temp_dir.h"
#include "support/desktop.h"
#include "support/key_grab.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace korvel {
namespace {

using testing::command_answer;
using testing::Desktop;

class QuickAskTest : public ::testing::Test {
 public:
  static void Reset();

 protected:
  static void SetUpTestSuite() {
    Desktop& d = Desktop::get();
    if (!d.ok()) return;
    set_event_emitter(events());
    auto made = d.on_gtk([&] { return make_quick_ask(d.app()); });
    if (made) quick_ask() = *made;
  }

  void SetUp() override {
    ASSERT_TRUE(desktop().ok()) << desktop().error();
    ASSERT_TRUE(quick_ask()) << "the quick-ask panel was not made";
    set_running_quick_ask(quick_ask());
    // Every test starts with the panel hidden.
    if (visible()) toggle_and_wait(false);
    seen_ = events()->sent().size();
  }

  static Desktop& desktop() { return Desktop::get(); }
  static std::shared_ptr<RecordingEmitter> events() {
    static auto e = std::make_shared<RecordingEmitter>();
    return e;
  }
  static std::shared_ptr<QuickAsk>& quick_ask() {
    static std::shared_ptr<QuickAsk> q;
    return q;
  }

  GtkWindow* field() {
    return desktop().on_gtk([] { return desktop().app().window("field"); });
  }
  bool visible() {
    return desktop().on_gtk([] { return bool(gtk_widget_get_visible(GTK_WIDGET(desktop().app().window("field")))); });
  }
  bool focused() {
    return desktop().on_gtk([] { return bool(gtk_window_is_active(desktop().app().window("field"))); });
  }

  // Waits (at most 20 s) for the next `count` events of these names;
  // answers them as "name payload".
  std::vector<std::string> next_events(size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto sent = events()->sent();
      for (; seen_ < sent.size() && out.size() < count; ++seen_) {
        const auto& e = sent[seen_];
        if (e.name == "field-shown" || e.name == "field-key" || e.name == "field-hush") {
          out.push_back(e.name + " " + dump_json(e.payload));
        }
      }
      if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  // Waits (at most 20 s) until `check` holds.
  template <class F>
  static bool eventually(F check) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void toggle_and_wait(bool shown) {
    seen_ = events()->sent().size();
    EXPECT_EQ(command_answer("field_toggle"), "null");
    EXPECT_EQ(next_events(1), std::vector<std::string>{std::string("field-shown ") + (shown ? "true" : "false")});
    // The worker binds or releases Escape after it emits.
    EXPECT_TRUE(eventually([&] { return quick_ask()->escape_bound() == shown; }));
  }

  std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return desktop().x().run(args);
  }

  // The same events in a fixed order: a key released at once may be told
  // before or after the toggle it started.
  static std::vector<std::string> sorted(std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
  }

  size_t seen_ = 0;
};

// Lets go of the panel, then waits until a toggle still finishing on a worker
// has let go of it too: the panel holds the shortcuts' own X connection, and
// an X server that ends under a live connection ends the process with it
// (Xlib's default), after every test has passed.
void QuickAskTest::Reset() {
  std::weak_ptr<QuickAsk> held = quick_ask();
  quick_ask().reset();
  if (!eventually([&] { return held.expired(); })) ADD_FAILURE() << "a worker still holds the quick-ask panel";
}

// Ends the desktop after the last test of the program; the shortcuts' own
// connection first, before its X server goes.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    set_running_quick_ask(nullptr);
    QuickAskTest::Reset();
    Desktop::stop_if_started();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

TEST_F(QuickAskTest, TheHiddenPanelIsPlacedAtTheTopRightWithoutTitleBar) {
  // 1280 x 800 at scale 1: 1280 - 420 - 14 across, 38 + 14 down.
  auto [x, y, decorated, above] = desktop().on_gtk([] {
    GtkWindow* w = desktop().app().window("field");
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return std::tuple{x, y, bool(gtk_window_get_decorated(w)), bool(gtk_window_get_skip_taskbar_hint(w))};
  });
  EXPECT_EQ(x, 846);
  EXPECT_EQ(y, 52);
  EXPECT_FALSE(decorated);
  EXPECT_TRUE(above);
  EXPECT_FALSE(visible());
}

TEST_F(QuickAskTest, ToggleShowsWithTheFocusThenHides) {
  toggle_and_wait(true);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(eventually([&] { return focused(); })) << "the shown panel never got the keyboard focus";
  toggle_and_wait(false);
  EXPECT_FALSE(visible());
}

TEST_F(QuickAskTest, EscapeHidesTheShownPanelAndIsReleased) {
  toggle_and_wait(true);
  ASSERT_TRUE(eventually([&] { return focused(); }));
  EXPECT_EQ(xdotool({"key", "Escape"}), "");
  EXPECT_EQ(next_events(1), std::vector<std::string>{"field-shown false"});
  EXPECT_TRUE(eventually([&] { return !quick_ask()->escape_bound(); }));
  EXPECT_FALSE(visible());
}

// The window manager's close (Alt+F4) hides the panel without a toggle:
// Escape must be let go all the same, or every Escape typed anywhere would
// open the panel again.
TEST_F(QuickAskTest, APanelHiddenWithoutAToggleLetsEscapeGo) {
  toggle_and_wait(true);
  // the toggle's worker takes the grab just after the panel shows
  ASSERT_TRUE(eventually([&] { return !testing::key_free_for_others(desktop().x().display(), XK_Escape, 0); }));
  desktop().on_gtk([] {
    gtk_widget_hide(GTK_WIDGET(desktop().app().window("field")));
    return 0;
  });
  EXPECT_EQ(next_events(1), std::vector<std::string>{"field-shown false"});
  EXPECT_TRUE(eventually([&] { return !quick_ask()->escape_bound(); }));
  EXPECT_TRUE(testing::key_free_for_others(desktop().x().display(), XK_Escape, 0));
  // The next toggle shows it again, as from a hidden panel.
  toggle_and_wait(true);
  EXPECT_TRUE(visible());
}

// While an answer is spoken the first Escape only hushes it; the next one
// hides the panel.
TEST_F(QuickAskTest, EscapeHushesASpokenAnswerBeforeItHides) {
  toggle_and_wait(true);
  quick_ask()->set_speaking(true);
  EXPECT_EQ(xdotool({"key", "Escape"}), "");
  EXPECT_EQ(next_events(1), std::vector<std::string>{"field-hush null"});
  EXPECT_TRUE(visible());
  EXPECT_TRUE(quick_ask()->escape_bound());
  EXPECT_EQ(xdotool({"key", "Escape"}), "");
  EXPECT_EQ(next_events(1), std::vector<std::string>{"field-shown false"});
  EXPECT_FALSE(visible());
  // Hiding ends the speaking: shown again, Escape hides at once.
  toggle_and_wait(true);
  quick_ask()->set_speaking(true);
  toggle_and_wait(false);
  toggle_and_wait(true);
  EXPECT_EQ(xdotool({"key", "Escape"}), "");
  EXPECT_EQ(next_events(1), std::vector<std::string>{"field-shown false"});
}

// A combination without Control, Alt or Super takes a key people type.
TEST_F(QuickAskTest, AShortcutWithoutControlAltOrSuperIsRefused) {
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}), "null");
  for (const char* typed : {"Shift+KeyK", "KeyK", "Shift+Digit4", "F5"}) {
    EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", typed}}),
              std::string("error: ") + typed +
                  " needs Control, Alt or Super: without one, that key could no longer be typed anywhere.");
  }
  EXPECT_TRUE(testing::key_free_for_others(desktop().x().display(), XK_k, ShiftMask));
  EXPECT_EQ(quick_ask()->shortcut_state(), Json::parse(R"({"accelerator":"Alt+Space","working":true,"why":""})"));
  EXPECT_EQ(xdotool({"key", "alt+space"}), "");
  EXPECT_EQ(sorted(next_events(3)),
            (std::vector<std::string>{"field-key false", "field-key true", "field-shown true"}));
}

// The pages learn the shortcut in use after every change, and why none
// works when none does.
TEST_F(QuickAskTest, TheShortcutInUseIsAnnounced) {
  auto announced = [&] {
    Json last;
    for (const auto& e : events()->sent()) {
      if (e.name == "field-shortcut") last = e.payload;
    }
    return last;
  };
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Control+Alt+KeyJ"}}), "null");
  EXPECT_EQ(announced(), Json::parse(R"({"accelerator":"Control+Alt+KeyJ","working":true,"why":""})"));
  EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Nope"}}),
            "error: Alt+Nope is not a shortcut: Nope is not a key");
  EXPECT_EQ(announced(), Json::parse(R"({"accelerator":"Control+Alt+KeyJ","working":true,"why":""})"));
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}), "null");

  // Without a shortcut that works: the one asked for, and why.
  auto lone = std::make_shared<QuickAsk>(desktop().app(), nullptr, "global shortcuts: cannot open the X display :99");
  EXPECT_FALSE(lone->set_shortcut("Alt+Space"));
  EXPECT_EQ(
      lone->shortcut_state(),
      Json::parse(
          R"({"accelerator":"Alt+Space","working":false,"why":"global shortcuts: cannot open the X display :99"})"));
  EXPECT_EQ(announced(), lone->shortcut_state());
}

TEST_F(QuickAskTest, TheShortcutReportsPressAndReleaseAndToggles) {
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}), "null");
  EXPECT_EQ(xdotool({"keydown", "alt+space"}), "");
  EXPECT_EQ(next_events(2), (std::vector<std::string>{"field-key true", "field-shown true"}));
  EXPECT_EQ(xdotool({"keyup", "alt+space"}), "");
  EXPECT_EQ(next_events(1), std::vector<std::string>{"field-key false"});
  EXPECT_TRUE(visible());
  // Pressed again while shown, it hides the panel.
  EXPECT_TRUE(eventually([&] { return quick_ask()->escape_bound(); }));
  EXPECT_EQ(xdotool({"key", "alt+space"}), "");
  EXPECT_EQ(sorted(next_events(3)),
            (std::vector<std::string>{"field-key false", "field-key true", "field-shown false"}));
  EXPECT_FALSE(visible());
  // Setting the same combination again works, and it still toggles once.
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}), "null");
  EXPECT_EQ(xdotool({"key", "alt+space"}), "");
  EXPECT_EQ(sorted(next_events(3)),
            (std::vector<std::string>{"field-key false", "field-key true", "field-shown true"}));
}

// Two toggles in quick succession, many times over: their workers finish in
// either order, and Escape must end up bound exactly when the panel is shown.
TEST_F(QuickAskTest, QuickTogglesLeaveEscapeAsThePanelIs) {
  for (int round = 0; round < 12; ++round) {
    const bool was = visible();
    std::thread a([] { command_answer("field_toggle"); });
    std::thread b([] { command_answer("field_toggle"); });
    if (round % 3 == 0) command_answer("field_toggle");  // sometimes three
    a.join();
    b.join();
    const size_t toggles = round % 3 == 0 ? 3 : 2;
    ASSERT_EQ(next_events(toggles).size(), toggles) << round;
    const bool now = visible();
    EXPECT_EQ(now, toggles % 2 == 0 ? was : !was) << round;
    // Give a stray late worker the time it would take to do harm.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(quick_ask()->escape_bound(), now) << round;
  }
}

TEST_F(QuickAskTest, AFailedShortcutChangeKeepsTheShortcutThatWorked) {
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}), "null");
  EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Spacebar"}}),
            "error: Alt+Spacebar is not a shortcut: Spacebar is not a key");

  // A combination another application holds.
  Display* other = XOpenDisplay(desktop().x().display().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode k = XKeysymToKeycode(other, XK_k);
  XGrabKey(other, k, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", "Control+KeyK"}}),
            "error: another application already uses Control+KeyK");
  XCloseDisplay(other);

  // Alt+Space still opens the panel.
  EXPECT_EQ(xdotool({"key", "alt+space"}), "");
  EXPECT_EQ(sorted(next_events(3)),
            (std::vector<std::string>{"field-key false", "field-key true", "field-shown true"}));
}

// Overlapping changes: afterwards exactly one of the combinations asked for
// is held, the one the last change left.
TEST_F(QuickAskTest, OverlappingShortcutChangesHoldOneCombination) {
  std::vector<std::string> asked;
  for (int f = 1; f <= 6; ++f) asked.push_back("Alt+F" + std::to_string(f));
  std::vector<std::thread> changes;
  for (const auto& a : asked)
    changes.emplace_back([a] { EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", a}}), "null"); });
  for (auto& t : changes) t.join();

  // Another client can grab every combination but the one held.
  Display* other = XOpenDisplay(desktop().x().display().c_str());
  ASSERT_NE(other, nullptr);
  static int refused = 0;
  refused = 0;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) ++refused;
    return 0;
  });
  for (int f = 1; f <= 6; ++f) {
    XGrabKey(other, XKeysymToKeycode(other, XK_F1 + f - 1), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  EXPECT_EQ(refused, 1);
  ASSERT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}), "null");
}

TEST_F(QuickAskTest, HeightIsFittedToTheMonitor) {
  // The panel's top is 52 on a 800 pixel screen: room 800 - 52 - 14.
  EXPECT_EQ(command_answer("field_height", {{"height", 5000}}), "734.0");
  EXPECT_EQ(command_answer("field_height", {{"height", 10}}), "734.0");
  EXPECT_TRUE(eventually([&] {
    return desktop().on_gtk([] {
      int w = 0, h = 0;
      gtk_window_get_size(desktop().app().window("field"), &w, &h);
      return w == 420 && h == 56;
    });
  }));
  EXPECT_EQ(
      command_answer("field_height"),
      "error: invalid args `height` for command `field_height`: command field_height missing required key height");
  EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", 7}}),
            "error: invalid args `accelerator` for command `field_hotkey`: invalid type: number 7, expected a string");
}

TEST_F(QuickAskTest, WithoutTheDesktopThereIsNoPanel) {
  set_running_quick_ask(nullptr);
  EXPECT_EQ(command_answer("field_height", {{"height", 300}}), "300.0");
  EXPECT_EQ(command_answer("field_toggle"), "null");
  EXPECT_EQ(command_answer("field_hotkey", {{"accelerator", "Alt+Space"}}),
            "error: global shortcuts: the desktop application is not running");
  set_running_quick_ask(quick_ask());
}

TEST(ShortcutLine, BothWordings) {
  EXPECT_EQ(shortcut_line("Alt+Space", {}), "field: Alt+Space opens it\n");
  EXPECT_EQ(shortcut_line("Alt+Space", fail("another application already uses Alt+Space")),
            "field: Alt+Space did not register, so there is no way in until one is set (another application already "
            "uses Alt+Space)\n");
}

}  // namespace
}  // namespace korvel
