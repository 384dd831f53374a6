// Choosing the call's source: the outcome of the picker turned into the
// chosen source, through the command table with a scripted picker.
#include <gtest/gtest.h>

#include <thread>

#include "capture/chosen_source.h"
#include "capture/desktop_part/screen_stream.h"
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/source_picker_test_hooks.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;

// Installs a picker that answers `outcome` at once.
void script_picker(PickerOutcome outcome) {
  // The outcome is delivered inside the picker call itself, before it returns success, so these
  // cases need no second thread.
  install_source_picker([outcome](PickerReply reply) {
    on_picker_result(reply, outcome);
    return Status{};
  });
}

// Every pick carries window id 42, which the tables below expect back; the default 800 x 600 keeps
// cases that aren't about size clear of the visible-area refusal.
PickerPick window_pick(std::optional<std::string> title, std::optional<std::string> wm_class, double w = 800,
                       double h = 600) {
  return PickerPick{PickedWindow{42, std::move(title), std::move(wm_class)}, w, h};
}

class PickerTest : public ::testing::Test {
 protected:
  // The chosen source outlives a test, so it is cleared on both sides: no case starts with
  // another's choice or leaves one behind.
  void SetUp() override { clear_chosen_source(); }
  void TearDown() override { clear_chosen_source(); }
};

TEST_F(PickerTest, PicksBecomeKindAndLabel) {
  struct Case {
    PickerOutcome outcome;
    std::string answer;
    std::optional<std::string> tab;
    std::optional<std::uint32_t> window;
  };
  // Only the first row is a tab: a title with text in it and the class Google-chrome.
  // Google-chrome-canary stays a window although it has a title, so a prefix match on the class
  // would fail here. A blank title is kept as the label, while a missing one becomes "Untitled".
  const Case cases[] = {
      {window_pick("Weekly sync", "Google-chrome"), R"({"kind":"tab","label":"Weekly sync"})", "Weekly sync", 42},
      {window_pick("   ", "firefox"), R"({"kind":"window","label":"   "})", std::nullopt, 42},
      {window_pick(std::nullopt, "Chromium"), R"({"kind":"window","label":"Untitled"})", std::nullopt, 42},
      {window_pick("Notes", "Google-chrome-canary"), R"({"kind":"window","label":"Notes"})", std::nullopt, 42},
      {window_pick("Notes", std::nullopt), R"({"kind":"window","label":"Notes"})", std::nullopt, 42},
      {PickerPick{PickedDisplay{0}, 1920, 1080}, R"({"kind":"screen","label":"Entire screen"})", std::nullopt,
       std::nullopt},
      {PickerPick{PickedApplication{"Gedit", "Text Editor"}, 640, 480}, R"({"kind":"app","label":"Text Editor"})",
       std::nullopt, std::nullopt},
      {PickerPick{PickedNothing{}, 640, 480}, R"({"kind":"source","label":"Selected source"})", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    script_picker(c.outcome);
    EXPECT_EQ(command_answer("capture_choose"), c.answer);
    // Reading the choice doesn't use it up: the take that follows must still find it.
    EXPECT_EQ(command_answer("capture_source"), c.answer);
    auto taken = take_chosen_source();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->tab_title, c.tab);
    EXPECT_EQ(taken->window_id, c.window);
  }
}

TEST_F(PickerTest, RefusalsLeaveTheEarlierChoice) {
  script_picker(window_pick("Notes", std::nullopt));
  ASSERT_EQ(command_answer("capture_choose"), R"({"kind":"window","label":"Notes"})");
  // A cancel answers null and is no error. 300 x 1.2 shows that one wide side doesn't make up for
  // a thin one. NaN is false in every ordered comparison, so a check that only asks whether a side
  // is too small would let it through.
  const std::pair<PickerOutcome, std::string> cases[] = {
      {PickerCancelled{}, "null"},
      {Error{"Picker failed"}, "error: Picker failed"},
      {window_pick("Thin", std::nullopt, 300, 1.2),
       "error: That source has no visible area. Choose another window or screen."},
      {window_pick("NaN", std::nullopt, std::nan(""), 100),
       "error: That source has no visible area. Choose another window or screen."},
  };
  for (const auto& [outcome, answer] : cases) {
    script_picker(outcome);
    EXPECT_EQ(command_answer("capture_choose"), answer);
    EXPECT_EQ(command_answer("capture_source"), R"({"kind":"window","label":"Notes"})");
  }
  script_picker(window_pick("Tiny", std::nullopt, 2, 2));  // 2 x 2 pixels is enough
  // A good pick replaces the earlier choice even though nobody took that one.
  EXPECT_EQ(command_answer("capture_choose"), R"({"kind":"window","label":"Tiny"})");
}

TEST_F(PickerTest, ALatePickStillBecomesTheChoice) {
  std::thread late;
  install_source_picker([&late](PickerReply reply) {
    // The thread holds its own copy of the reply, which must stay usable after capture_choose has
    // given up at 50 ms; the answer comes at about 300 ms.
    late = std::thread([reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      on_picker_result(reply, window_pick("Late", std::nullopt));
    });
    return Status{};
  });
  auto answer = capture_choose(std::chrono::milliseconds(50));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Source selection timed out. Try again.");
  // Joining first makes sure the late result has been delivered before the slot is read; it also
  // has to happen before `late` is destroyed.
  late.join();
  EXPECT_EQ(command_answer("capture_source"), R"({"kind":"window","label":"Late"})");
}

TEST_F(PickerTest, APickerThatDropsItsReplyTimesOutAtOnce) {
  // This picker reports success but lets its reply go unanswered, which reads as a timeout; the
  // next one fails to start, and its own message comes through unchanged.
  install_source_picker([](PickerReply) { return Status{}; });
  EXPECT_EQ(command_answer("capture_choose"), "error: Source selection timed out. Try again.");
  install_source_picker([](PickerReply) -> Status { return fail("no main thread"); });
  EXPECT_EQ(command_answer("capture_choose"), "error: no main thread");
}

TEST(StreamSize, Limits) {
  struct Case {
    std::uint32_t w, h;
    bool recording;
    std::uint32_t ow, oh;
  };
  // Without a recording 3840 x 2160 shrinks to a third, with one to a half. Smaller sources aren't
  // enlarged, odd sides go down to even (1001 to 1000, 3 to 2), and 0 is raised to 2.
  const Case cases[] = {{3840, 2160, false, 1280, 720}, {3840, 2160, true, 1920, 1080},
                        {1000, 500, false, 1000, 500},  {3, 3, false, 2, 2},
                        {1001, 500, false, 1000, 500},  {0, 0, false, 2, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(stream_output_size(c.w, c.h, c.recording), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

TEST(StreamStart, NeedsASourceUnlessMicrophoneOnly) {
  // No X server or sound server is set up here, so the refusal has to come from the arguments
  // alone.
  auto streams = start_capture_streams(false, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(streams);
  EXPECT_EQ(streams.error().message, "Choose a window, screen, or app before starting this call.");
}

}  // namespace
}  // namespace korvel
