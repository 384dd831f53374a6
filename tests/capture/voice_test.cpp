// Voice input: its settings files and commands, the refusals of voice_start
// in their order, and the forwarder's events. The microphone itself is
// exercised against a private sound server in pulse_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "capture/capture_state.h"
#include "capture/desktop_part/voice.h"
#include "app/desktop_part/commands.h"
#include "base/events.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Runs a command by name, waits for its result and flattens both outcomes into one string. A
// success is the dumped JSON, so a string result keeps its quotes and a null reads `null`; a
// failure is `error: ` and the message. Without `args` the command gets an empty object.
std::string answer(const std::string& name, Json args = Json::object()) {
  auto r = command_table().call(name, std::move(args)).get();
  return r ? dump_json(*r) : "error: " + r.error().message;
}

// googletest builds a new fixture for each test, so settings files never carry over. `dir` must
// stay the first member: the two overrides take their paths from it, and they are destroyed before
// it.
class VoiceTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv data{"KORVEL_DATA", dir.path().c_str()};
  // No sound server: nothing here may reach a real one.
  ScopedEnv pulse{"PULSE_SERVER", (dir.path() / "no-server").c_str()};
};

TEST_F(VoiceTest, OnOffSetting) {
  EXPECT_EQ(answer("voice_setting"), "false");
  EXPECT_EQ(answer("set_voice", {{"on", false}}), "false");  // already off
  EXPECT_EQ(answer("set_voice", {{"on", true}}), "true");
  EXPECT_EQ(answer("voice_setting"), "true");
  // The setting is the presence of this file, not its content: turning voice on leaves it empty,
  // and turning voice off removes it.
  EXPECT_EQ(testing::read_file(dir / "voice-on"), "");
  EXPECT_EQ(answer("set_voice", {{"on", false}}), "false");
  EXPECT_FALSE(std::filesystem::exists(dir / "voice-on"));
  EXPECT_EQ(answer("set_voice"),
            "error: invalid args `on` for command `set_voice`: command set_voice missing required key on");
}

TEST_F(VoiceTest, ADirectoryNamedVoiceOnCountsAsOn) {
  std::filesystem::create_directory(dir / "voice-on");
  EXPECT_EQ(answer("voice_setting"), "true");
}

TEST_F(VoiceTest, TurningOnFailsWithTheSystemError) {
  std::filesystem::create_directory(dir / "voice-on");
  // A directory with an entry in it cannot be taken away by a plain remove, so turning on has to
  // meet it and report the system's message.
  testing::write_file(dir / "voice-on" / "x", "");
  EXPECT_EQ(answer("set_voice", {{"on", true}}), "error: Is a directory");
}

TEST_F(VoiceTest, VoiceName) {
  struct Case {
    const char* content;  // null: no file
    const char* name;
  };
  // Only the exact bytes `male` select that voice. A trailing newline or a capital letter falls
  // back to `female`, as do an empty and an absent file.
  const Case cases[] = {{nullptr, "female"}, {"male", "male"},     {"male\n", "female"},
                        {"Male", "female"},  {"female", "female"}, {"", "female"}};
  for (const auto& c : cases) {
    // Clears the previous case's file, so that a null case really runs without one.
    std::filesystem::remove(dir / "voice-name");
    if (c.content != nullptr) testing::write_file(dir / "voice-name", c.content);
    EXPECT_EQ(answer("voice_name"), std::string("\"") + c.name + "\"") << (c.content ? c.content : "(none)");
  }
}

TEST_F(VoiceTest, SetVoiceNameAcceptsOnlyTheTwoVoices) {
  EXPECT_EQ(answer("set_voice_name", {{"name", "male"}}), "\"male\"");
  EXPECT_EQ(testing::read_file(dir / "voice-name"), "male");
  EXPECT_EQ(answer("set_voice_name", {{"name", "Female"}}), "error: A voice is female or male");
  // A refused name must leave the stored choice as it was.
  EXPECT_EQ(testing::read_file(dir / "voice-name"), "male");
  EXPECT_EQ(answer("set_voice_name", {{"name", "female"}}), "\"female\"");
  EXPECT_EQ(answer("voice_name"), "\"female\"");
}

TEST_F(VoiceTest, StartRefusesInOrder) {
  EXPECT_EQ(answer("voice_start"), "error: Voice is off. Turn on Talk to Korvel in Settings.");
  // Each step lifts the refusal seen just before it, so the next answer comes from the next check
  // in the order.
  ASSERT_EQ(answer("set_voice", {{"on", true}}), "true");

  call_finishing() = true;
  EXPECT_EQ(answer("voice_start"), "error: On a call, Ask Korvel answers in text.");
  // Reset before the next step, so that the same refusal below can only come from the active call.
  // The flag also outlives this test.
  call_finishing() = false;

  {
    ActiveCapture call;
    call.session_id = "id";
    call.streams.stats = std::make_shared<CaptureStats>();
    // The call is moved into the shared state through a temporary lock that ends with this
    // statement, before `voice_start` runs.
    capture_state().lock().value()->call = std::move(call);
  }
  EXPECT_EQ(answer("voice_start"), "error: On a call, Ask Korvel answers in text.");
  // With voice on and no call left, the command gets as far as looking for the sound server.
  capture_state().lock().value()->call.reset();

  // no sound server here: Linux asks no permission, so the sentence names what is missing
  EXPECT_EQ(answer("voice_start"),
            "error: No sound server is running, so Korvel cannot hear a microphone. Start PulseAudio or PipeWire, "
            "then try again.");
}

TEST_F(VoiceTest, StopWithNothingRunningAnswersNull) { EXPECT_EQ(answer("voice_stop"), "null"); }

// Feeds `count` chunks whose samples are all `value` through the forwarder.
std::vector<std::pair<std::string, Json>> forward(int count, std::int16_t value) {
  // Everything is queued before the forwarder runs, on this same thread. The sender therefore has
  // to be dropped first: that is what ends the input, and nobody could do it once the forwarder is
  // waiting.
  auto [tx, rx] = make_channel<CaptureItem>();
  for (int i = 0; i < count; ++i) {
    // 320 samples of two bytes make 640 bytes a chunk.
    tx.send(AudioChunk{Speaker::kMe, static_cast<std::uint32_t>(i), std::vector<std::int16_t>(320, value)});
  }
  tx.send(VideoFrame{});  // not audio: dropped
  tx.reset();
  std::vector<std::pair<std::string, Json>> events;
  forward_voice_audio([&](std::string_view name, const Json& payload) { events.emplace_back(name, payload); },
                      std::move(rx));
  return events;
}

TEST(VoiceForwarder, FiveChunksPerEventThenTheRestThenEnded) {
  const auto events = forward(12, 0x0102);
  // 12 chunks split as 5 + 5 + 2: two full events, one with the rest, then the end.
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].first, "voice-audio");
    const auto text = events[i].second.get<std::string>();
    // Five chunks are 3200 bytes; base64 turns each started group of 3 bytes into 4 characters, so
    // 1067 groups give 4268.
    EXPECT_EQ(text.size(), 4268u);
    EXPECT_EQ(text.substr(0, 8), "AgECAQIB");  // 02 01 02 01 02 01: low byte first
  }
  const auto rest = events[2].second.get<std::string>();
  EXPECT_EQ(events[2].first, "voice-audio");
  EXPECT_EQ(rest.size(), 1708u);  // 2 chunks, 1280 bytes
  // 1280 bytes are 426 groups of 3 and 2 bytes over, which base64 pads with exactly one `=`.
  EXPECT_EQ(rest.back(), '=');
  EXPECT_NE(rest[rest.size() - 2], '=');
  EXPECT_EQ(events[3].first, "voice-ended");
  EXPECT_TRUE(events[3].second.is_null());
}

TEST(VoiceForwarder, NoChunksOnlyEnds) {
  // The video frame is still sent here, so this also shows that a dropped item causes no audio
  // event.
  const auto events = forward(0, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "voice-ended");
}

TEST(VoiceForwarder, ExactlyFiveChunksSendNoEmptyRest) {
  const auto events = forward(5, -1);
  ASSERT_EQ(events.size(), 2u);
  // A sample of -1 has all bits set, and six set bits are `/` in base64.
  EXPECT_EQ(events[0].second.get<std::string>().substr(0, 4), "////");
  EXPECT_EQ(events[1].first, "voice-ended");
}

}  // namespace
}  // namespace korvel
