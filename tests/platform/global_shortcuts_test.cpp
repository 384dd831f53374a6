// Global shortcuts on a private X server, driven by xdotool: press and
// release both arrive, holding gives one of each, lit lock keys do not hide a
// combination, and a combination another X client holds is refused with
// nothing left grabbed.
#include "platform/desktop_part/global_shortcuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/x_server.h"

// Last: Xlib's macros (Status, None) clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace korvel {
namespace {

using testing::PrivateXServer;

// Collects what the handlers saw, as "<name> down" / "<name> up".
class Recorder {
 public:
  ShortcutHandler handler(std::string name) {
    return [this, name](KeyState state) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(name + (state == KeyState::kPressed ? " down" : " up"));
      cv_.notify_all();
    };
  }
  // Waits (at most 20 s) for the entry `last`; answers what came before it
  // and forgets everything up to it.
  std::vector<std::string> until(const std::string& last) {
    std::unique_lock<std::mutex> l(mu_);
    auto found = [&] { return std::find(seen_.begin(), seen_.end(), last); };
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return found() != seen_.end(); })) {
      return {"(no " + last + " within 20 s)"};
    }
    auto end = found();
    std::vector<std::string> before(seen_.begin(), end);
    seen_.erase(seen_.begin(), end + 1);
    return before;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

using Seen = std::vector<std::string>;

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    auto opened = GlobalShortcuts::open(x_.display().c_str());
    ASSERT_TRUE(opened) << opened.error().message;
    shortcuts_ = std::move(*opened);
    // A sentinel that marks the end of what a step may deliver: once its
    // press arrives, nothing sent before it is still on the way.
    ASSERT_TRUE(shortcuts_->register_shortcut("Control+F9", recorder_.handler("end")));
  }
  void TearDown() override { shortcuts_.reset(); }  // before the server goes

  // Presses and releases the sentinel and answers everything seen before
  // it (its press included, nothing of the step can still be on the way).
  Seen seen_until_end() {
    EXPECT_EQ(x_.run({"xdotool", "key", "ctrl+F9"}), "");
    Seen seen = recorder_.until("end down");
    recorder_.until("end up");
    return seen;
  }

  PrivateXServer x_;
  Recorder recorder_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

TEST_F(GlobalShortcutsTest, PressAndReleaseBothArrive) {
  ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Space", recorder_.handler("alt-space")));
  EXPECT_EQ(x_.run({"xdotool", "key", "alt+space"}), "");
  EXPECT_EQ(seen_until_end(), (Seen{"alt-space down", "alt-space up"}));
  // Space alone and Control+Alt+Space are other combinations.
  EXPECT_EQ(x_.run({"xdotool", "key", "space", "ctrl+alt+space", "shift+space"}), "");
  EXPECT_EQ(seen_until_end(), Seen{});
}

TEST_F(GlobalShortcutsTest, HoldingGivesOnePressAndOneRelease) {
  // Fast auto-repeat, so that holding for a second repeats the key many times.
  EXPECT_EQ(x_.run({"xset", "r", "on", "r", "rate", "100", "50"}), "");
  ASSERT_TRUE(shortcuts_->register_shortcut("Escape", recorder_.handler("escape")));
  EXPECT_EQ(x_.run({"xdotool", "keydown", "Escape", "sleep", "1", "keyup", "Escape"}), "");
  EXPECT_EQ(seen_until_end(), (Seen{"escape down", "escape up"}));
}

TEST_F(GlobalShortcutsTest, TheReleaseCountsWhenTheModifierComesUpFirst) {
  ASSERT_TRUE(shortcuts_->register_shortcut("Alt+KeyK", recorder_.handler("alt-k")));
  EXPECT_EQ(x_.run({"xdotool", "keydown", "alt", "keydown", "k", "keyup", "alt", "keyup", "k"}), "");
  EXPECT_EQ(seen_until_end(), (Seen{"alt-k down", "alt-k up"}));
}

TEST_F(GlobalShortcutsTest, LitLockKeysDoNotHideACombination) {
  ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Space", recorder_.handler("alt-space")));
  for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
    EXPECT_EQ(x_.run({"xdotool", "key", lock}), "");  // on (and it stays on for the next one)
    EXPECT_EQ(x_.run({"xdotool", "key", "alt+space"}), "");
    EXPECT_EQ(seen_until_end(), (Seen{"alt-space down", "alt-space up"})) << lock;
  }
}

TEST_F(GlobalShortcutsTest, RegistrationsAndTheirRefusals) {
  ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Space", recorder_.handler("alt-space")));
  EXPECT_TRUE(shortcuts_->is_registered("alt + space"));

  auto twice = shortcuts_->register_shortcut("alt+space", recorder_.handler("again"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "alt+space is already registered");

  auto bad = shortcuts_->register_shortcut("Alt+Spacebar", recorder_.handler("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Alt+Spacebar is not a shortcut: Spacebar is not a key");

  auto never = shortcuts_->unregister_shortcut("Alt+KeyQ");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "Alt+KeyQ is not registered");

  ASSERT_TRUE(shortcuts_->unregister_shortcut("Alt+Space"));
  EXPECT_FALSE(shortcuts_->is_registered("Alt+Space"));
  EXPECT_EQ(x_.run({"xdotool", "key", "alt+space"}), "");
  EXPECT_EQ(seen_until_end(), Seen{});

  // Free again: the same combination registers anew.
  ASSERT_TRUE(shortcuts_->register_shortcut("Alt+Space", recorder_.handler("alt-space")));
  EXPECT_EQ(x_.run({"xdotool", "key", "alt+space"}), "");
  EXPECT_EQ(seen_until_end(), (Seen{"alt-space down", "alt-space up"}));
}

TEST_F(GlobalShortcutsTest, ACombinationAnotherClientHoldsIsRefused) {
  Display* other = XOpenDisplay(x_.display().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode k = XKeysymToKeycode(other, XK_k);
  XGrabKey(other, k, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto held = shortcuts_->register_shortcut("Control+KeyK", recorder_.handler("ctrl-k"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "another application already uses Control+KeyK");
  EXPECT_FALSE(shortcuts_->is_registered("Control+KeyK"));

  // Nothing of the refused combination stays grabbed here: once the other
  // client lets go, it registers.
  XUngrabKey(other, k, ControlMask, DefaultRootWindow(other));
  XSync(other, False);
  ASSERT_TRUE(shortcuts_->register_shortcut("Control+KeyK", recorder_.handler("ctrl-k")));
  EXPECT_EQ(x_.run({"xdotool", "key", "ctrl+k"}), "");
  EXPECT_EQ(seen_until_end(), (Seen{"ctrl-k down", "ctrl-k up"}));

  // And the other way round: what we hold, the other client cannot take.
  static int other_error = 0;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    other_error = e->error_code;
    return 0;
  });
  XGrabKey(other, k, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(other_error, BadAccess);
  XCloseDisplay(other);
}

TEST_F(GlobalShortcutsTest, AHandlerMayChangeTheShortcuts) {
  // Like the quick-ask panel's Escape: the press unregisters its own
  // combination and registers another, from the shortcuts' own thread.
  ASSERT_TRUE(shortcuts_->register_shortcut("Escape", [&](KeyState state) {
    recorder_.handler("escape")(state);
    if (state != KeyState::kPressed) return;
    EXPECT_TRUE(shortcuts_->unregister_shortcut("Escape"));
    EXPECT_TRUE(shortcuts_->register_shortcut("Alt+KeyE", recorder_.handler("alt-e")));
  }));
  EXPECT_EQ(x_.run({"xdotool", "key", "Escape", "Escape", "alt+e"}), "");
  // The release of a combination unregistered while down is not reported.
  EXPECT_EQ(seen_until_end(), (Seen{"escape down", "alt-e down", "alt-e up"}));
}

TEST(GlobalShortcutsOpen, NoDisplayIsAnError) {
  auto opened = GlobalShortcuts::open(":9999");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "global shortcuts: cannot open the X display :9999");
}

}  // namespace
}  // namespace korvel
