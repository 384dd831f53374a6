// The Linux opener: xdg-open for files, GNOME Settings for privacy panes;
// argument vectors only.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::read_file;
using testing::write_file;

// Puts a fake xdg-open first on PATH, which logs the arguments it receives.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each argument becomes one bracketed line, so a path split at a blank would show as several
    // lines.
    write_file(bin_ / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> \"" + log().string() + "\"\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  std::filesystem::path log() const { return bin_ / "log"; }
  // The tool may still be running when open_path returns, so this polls for up to 5 s (500 times
  // 10 ms). If nothing arrives the text is empty and the comparison fails.
  std::string wait_for_log() {
    for (int i = 0; i < 500 && read_file(log()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(log());
  }

  // Must stay declared before path_, whose initializer reads this folder's path.
  testing::TempDir bin_;
  testing::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
};

TEST_F(OpenerTest, PathReachesXdgOpenAsOneArgument) {
  // Blank, semicolon, $( ) and quotes would each change the meaning of a shell command line; here
  // they must arrive unchanged.
  const std::filesystem::path odd = bin_ / "a file; $(touch pwned) 'q'.mp4";
  ASSERT_TRUE(open_path(odd));
  EXPECT_EQ(wait_for_log(), "[" + odd.string() + "]\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenerTest, MissingToolIsAStartError) {
  // Hides the fixture's PATH until the test ends, so no xdg-open can be found.
  testing::ScopedEnv path("PATH", "/nonexistent");
  auto st = open_path("/tmp/x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("xdg-open"), std::string::npos) << st.error().message;
}

TEST(SettingsCommand, OnlyKnownPanesMapToACommand) {
  EXPECT_EQ(settings_command("Privacy_Microphone"), (std::vector<std::string>{"gnome-control-center", "microphone"}));
  EXPECT_EQ(settings_command("Privacy_AllFiles"), (std::vector<std::string>{"gnome-control-center", "applications"}));
  EXPECT_EQ(settings_command("Privacy_ScreenCapture"),
            (std::vector<std::string>{"gnome-control-center", "applications"}));
  // Names must match exactly: a trailing blank or the command's own panel name is refused.
  for (const char* other : {"", "Privacy_Camera", "Privacy_Microphone ", "--help", "microphone"}) {
    EXPECT_FALSE(settings_command(other)) << other;
  }
}

}  // namespace
}  // namespace korvel
