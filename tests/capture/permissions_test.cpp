// Capture permissions: the snapshot's states from the probes and the
// "asked-screen" marker, the asks and their launch-log lines, and the
// commands on this machine's real probes (no sound server, then an X server
// of the test's own).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "capture/desktop_part/permissions.h"
#include "platform/desktop_part/screen_access.h"
#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Probes with fixed answers that count how often the screen was probed.
struct FakeProbes {
  bool microphone = true;
  // Read only while microphone is false; a usable microphone answers kOffered whatever this holds.
  MicrophoneCheck missing = MicrophoneCheck::kNoMicrophone;  // what the server says without one
  bool screen = false;
  int screen_probes = 0;
  // The lambdas hold this, so the fake must outlive the probes it returns, and a flag changed
  // later alters what they answer. Only the screen probe is counted.
  PermissionProbes probes() {
    return {[this] { return microphone ? MicrophoneCheck::kOffered : missing; },
            [this] {
              ++screen_probes;
              return screen;
            }};
  }
};

// The sentences are spelled out here instead of taken from the code under test, so a change of
// wording fails these tests.
constexpr const char* kNoMicrophone = "No microphone was found. Connect one, then try again.";
constexpr const char* kNoServer =
    "No sound server is running, so Korvel cannot hear a microphone. Start PulseAudio or PipeWire, then try again.";
constexpr const char* kNoScreen = "The screen could not be read. Korvel reads the screen only in an X11 session.";

// Comparing the whole text also checks the key order and that a "why" key is absent when there is
// nothing to explain.
std::string json_of(const PermissionSnapshot& s) { return dump_json(permission_json(s)); }

class PermissionsTest : public ::testing::Test {
 protected:
  // Reads the whole log so far, so a check that a line is absent must come before the step that
  // writes it.
  std::string log() const { return testing::read_file(dir / "launch.log"); }
  TempDir dir;
  // Declared after dir because it takes its path, and so undone before dir is destroyed. It points
  // the marker and launch.log of each test into a directory of its own.
  ScopedEnv data{"KORVEL_DATA", dir.path().c_str()};
  FakeProbes fake;
};

TEST_F(PermissionsTest, SnapshotStates) {
  struct Case {
    const char* name;
    bool microphone, screen, asked;
    const char* expected;
  };
  // A usable screen is granted with or without the marker. An unusable one is not_asked without
  // the marker and denied with it, and only that denied state asks for a relaunch.
  const Case cases[] = {
      {"fresh, nothing asked", true, false, false,
       R"({"microphone":"granted","screen":"not_asked","needs_relaunch":false})"},
      {"asked, not usable", true, false, true,
       R"({"microphone":"granted","screen":"denied","needs_relaunch":true,"screen_why":"The screen could not be read. Korvel reads the screen only in an X11 session."})"},
      {"usable without asking", false, true, false,
       R"({"microphone":"denied","screen":"granted","needs_relaunch":false,"microphone_why":"No microphone was found. Connect one, then try again."})"},
      {"asked and usable", true, true, true, R"({"microphone":"granted","screen":"granted","needs_relaunch":false})"},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so the marker of an earlier case has to go before the next
    // one is set up.
    std::filesystem::remove(dir / "asked-screen");
    if (c.asked) testing::write_file(dir / "asked-screen", "");
    fake.microphone = c.microphone;
    fake.screen = c.screen;
    EXPECT_EQ(json_of(permission_snapshot(fake.probes())), c.expected) << c.name;
  }
}

// Linux asks no permission: a denied microphone is a missing one, and the
// snapshot says which is missing, the sound server or the microphone.
TEST_F(PermissionsTest, ADeniedMicrophoneSaysWhatIsMissing) {
  fake.microphone = false;
  for (auto [missing, sentence] : {std::pair{MicrophoneCheck::kNoMicrophone, kNoMicrophone},
                                   std::pair{MicrophoneCheck::kNoSoundServer, kNoServer}}) {
    fake.missing = missing;
    const PermissionSnapshot s = permission_snapshot(fake.probes());
    EXPECT_EQ(s.microphone, PermissionState::kDenied);
    EXPECT_EQ(s.microphone_why, sentence);
    // The ask has to give the same reason as the snapshot, and so does microphone_problem.
    EXPECT_EQ(capture_ask("microphone", fake.probes()).microphone_why, sentence);
    EXPECT_EQ(microphone_problem(fake.probes()), sentence);  // what voice_start refuses with
  }
  // fake.missing still holds kNoSoundServer from the loop, so this also shows that an offered
  // microphone leaves no old reason behind.
  fake.microphone = true;
  EXPECT_EQ(microphone_problem(fake.probes()), "");
  EXPECT_EQ(permission_snapshot(fake.probes()).microphone_why, "");
}

TEST_F(PermissionsTest, AStartedStreamIsProofWithoutAProbe) {
  testing::write_file(dir / "asked-screen", "");
  // With the marker present and fake.screen false the probes alone would give denied; the flag
  // overrides both, and the count below shows that the screen is not even probed.
  screen_stream_started() = true;
  EXPECT_EQ(json_of(permission_snapshot(fake.probes())),
            R"({"microphone":"granted","screen":"granted","needs_relaunch":false})");
  EXPECT_EQ(fake.screen_probes, 0);
  // The flag outlives the test, so it must be put back or later tests in this process would see a
  // granted screen. The checks above are EXPECTs, which do not return early, so this line is
  // reached after a failed one too.
  screen_stream_started() = false;
}

TEST_F(PermissionsTest, StartUpLine) {
  log_permissions_at_start(fake.probes());
  // The log uses its own spelling of the states, NotAsked where the JSON has not_asked. The
  // trailing newline in the pattern makes sure nothing follows on that line.
  EXPECT_NE(log().find("started. microphone Granted, screen NotAsked\n"), std::string::npos) << log();
}

TEST_F(PermissionsTest, FirstScreenAskMarksAndAnswersTheGrab) {
  fake.screen = true;
  EXPECT_EQ(json_of(capture_ask("screen", fake.probes())),
            R"({"microphone":"granted","screen":"granted","needs_relaunch":false})");
  // The marker is written even when the screen turns out to be usable.
  EXPECT_TRUE(std::filesystem::exists(dir / "asked-screen"));
  EXPECT_EQ(log().find("asked again"), std::string::npos);
}

TEST_F(PermissionsTest, RefusedScreenAskNeedsARelaunchAndSaysWhatItSkipped) {
  // The capital M matters: the name is matched with its case, so this goes down the screen path
  // and leaves the marker that turns the next call into a repeated ask.
  EXPECT_EQ(
      json_of(capture_ask("Microphone", fake.probes())),  // any other text asks for the screen
      R"({"microphone":"granted","screen":"denied","needs_relaunch":true,"screen_why":"The screen could not be read. Korvel reads the screen only in an X11 session."})");
  EXPECT_EQ(log().find("asked again"), std::string::npos);  // first ask: no reset, no pane
  EXPECT_EQ(log().find("settings pane"), std::string::npos);

  // Now the marker exists and the screen is still unusable. The answer is the same as before; only
  // the log shows the extra steps of a repeated ask.
  EXPECT_EQ(
      json_of(capture_ask("screen", fake.probes())),
      R"({"microphone":"granted","screen":"denied","needs_relaunch":true,"screen_why":"The screen could not be read. Korvel reads the screen only in an X11 session."})");
  const std::string text = log();
  EXPECT_NE(text.find("permissions: tccutil reset ScreenCapture exists only on macOS; skipped"), std::string::npos);
  EXPECT_NE(text.find("screen: asked again, stale entry cleared: false"), std::string::npos);
  EXPECT_NE(text.find("permissions: the Privacy_ScreenCapture settings pane exists only on macOS; skipped"),
            std::string::npos);
}

TEST_F(PermissionsTest, RepeatedAskOfAUsableScreenIsLikeAFirstAsk) {
  testing::write_file(dir / "asked-screen", "");
  // The repeated-ask path needs both the marker and an unusable screen; a usable screen alone is
  // enough to keep its lines out of the log.
  fake.screen = true;
  EXPECT_EQ(json_of(capture_ask("screen", fake.probes())),
            R"({"microphone":"granted","screen":"granted","needs_relaunch":false})");
  EXPECT_EQ(log().find("asked again"), std::string::npos);
}

TEST_F(PermissionsTest, MicrophoneAsk) {
  EXPECT_EQ(json_of(capture_ask("microphone", fake.probes())),
            R"({"microphone":"granted","screen":"not_asked","needs_relaunch":false})");
  EXPECT_EQ(log().find("Privacy_Microphone"), std::string::npos);
  // Asking for the microphone must not mark the screen as asked, or the next snapshot would call
  // it denied instead of not_asked.
  EXPECT_FALSE(std::filesystem::exists(dir / "asked-screen"));

  // The settings pane line belongs to a denied microphone only, which is why its absence was
  // checked while the microphone was still granted.
  fake.microphone = false;
  EXPECT_EQ(
      json_of(capture_ask("microphone", fake.probes())),
      R"({"microphone":"denied","screen":"not_asked","needs_relaunch":false,"microphone_why":"No microphone was found. Connect one, then try again."})");
  EXPECT_NE(log().find("permissions: the Privacy_Microphone settings pane exists only on macOS; skipped"),
            std::string::npos);
}

TEST_F(PermissionsTest, AnUnwritableMarkerIsIgnored) {
  testing::write_file(dir / "file", "");
  ScopedEnv unwritable("KORVEL_DATA", (dir / "file" / "data").c_str());  // under a file: nothing can be made
  // The ask answers denied from its own failed grab, without needing the marker. The snapshot
  // after it finds no marker and falls back to not_asked, so the failed write costs the memory of
  // the ask but not its answer.
  EXPECT_EQ(
      json_of(capture_ask("screen", fake.probes())),
      R"({"microphone":"granted","screen":"denied","needs_relaunch":true,"screen_why":"The screen could not be read. Korvel reads the screen only in an X11 session."})");
  EXPECT_EQ(json_of(permission_snapshot(fake.probes())),
            R"({"microphone":"granted","screen":"not_asked","needs_relaunch":false})");
}

// The commands on the real probes: no sound server and no display.
TEST_F(PermissionsTest, CommandsWithoutServerOrDisplay) {
  // Nothing was created at this path, so a sound server running on the test machine is not picked
  // up.
  ScopedEnv pulse("PULSE_SERVER", (dir.path() / "no-server").c_str());
  ScopedEnv display("DISPLAY", nullptr);
  // Waits for the command and folds success and failure into one string, so that both can be
  // compared with EXPECT_EQ.
  auto call = [](const std::string& name, Json args) {
    auto r = command_table().call(name, std::move(args)).get();
    return r ? dump_json(*r) : "error: " + r.error().message;
  };
  const std::string no_server = std::string(R"("microphone_why":")") + kNoServer + R"(")";
  const std::string no_screen = std::string(R"("screen_why":")") + kNoScreen + R"(")";
  // without a sound server the other side cannot be heard either, whatever the screen allows
  const std::string no_audio = std::string(R"("system_audio_why":")") + kSystemAudioMissingSentence + R"(")";
  EXPECT_EQ(
      call("capture_permissions", Json::object()),
      R"({"microphone":"denied","screen":"not_asked","needs_relaunch":false,)" + no_server + "," + no_audio + "}");
  // The order of these calls matters: this ask leaves the marker, which is what moves the screen
  // from not_asked in the snapshot before it to denied in the one after.
  EXPECT_EQ(call("capture_ask", {{"which", "screen"}}),
            R"({"microphone":"denied","screen":"denied","needs_relaunch":true,)" + no_server + "," + no_screen + "," +
                no_audio + "}");
  EXPECT_EQ(call("capture_permissions", Json::object()),
            R"({"microphone":"denied","screen":"denied","needs_relaunch":true,)" + no_server + "," + no_screen + "," +
                no_audio + "}");
  EXPECT_EQ(call("capture_ask", Json::object()),
            "error: invalid args `which` for command `capture_ask`: command capture_ask missing required key which");
}

// An X server of the test's own: the grab works there.
TEST_F(PermissionsTest, ScreenGrabUnderAnXServer) {
  // With -displayfd 1 the server picks a free display itself and writes its number and a newline
  // to stdout once it accepts connections. That avoids clashes with other displays and needs no
  // sleep.
  auto xvfb = spawn_child({"Xvfb", "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"});
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  std::string number;
  // Reads byte by byte up to the newline. If the server exits early the read ends instead, and the
  // empty number fails the test below.
  char c = 0;
  while (::read(xvfb->stdout_fd(), &c, 1) == 1 && c != '\n') number.push_back(c);
  ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
  {
    ScopedEnv display("DISPLAY", (":" + number).c_str());
    EXPECT_TRUE(screen_grab_works());
  }
  // The server is still running here, so the failed grab comes from the missing DISPLAY. It also
  // means screen_grab_works must look afresh on each call: a remembered success would fail this
  // check.
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(screen_grab_works());
}

}  // namespace
}  // namespace korvel
