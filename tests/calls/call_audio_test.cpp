// Cutting a call's recording into audio pieces: a real recording made by
// ffmpeg here, stand-in tools for the paths real ones rarely take, and the
// reading of ffprobe's duration.
#include "calls/call_audio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/command_answer.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::command_answer;

// Lower case, as in the file names; one test passes the same id in capitals.
constexpr const char* kAudioCall = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

class CallAudioTest : public ::testing::Test {
 protected:
  fs::path recordings() const { return data_ / "Recordings"; }
  fs::path recording() const { return recordings() / (std::string(kAudioCall) + ".mp4"); }

  // A recording as the call start leaves it: a small picture track and
  // `seconds` of noise at 16 kHz.
  void make_recording(int seconds) {
    fs::create_directories(recordings());
    const std::string length = std::to_string(seconds);
    ProcessOptions options;
    options.deadline = std::chrono::seconds(120);
    // Noise gives the encoder something to spend bits on; silence could fall far below the bit
    // rate checked later. Both sources have the same length, so -shortest cuts neither by much.
    auto made = run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "anoisesrc=sample_rate=16000:amplitude=0.3:duration=" + length, "-f", "lavfi", "-i",
                             "color=c=black:size=16x16:rate=1:duration=" + length, "-c:a", "aac", "-c:v", "mpeg4",
                             "-shortest", recording().string()},
                            options);
    // A failed ASSERT leaves only this helper, not the test that called it. The message is the
    // tool's own error text if it ran, or else the reason it could not start.
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message);
  }

  // The call's files in the Recordings folder, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(recordings(), ec)) out.push_back(e.path().filename());
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A stand-in tool: a shell script with this body.
  std::string tool(const std::string& name, const std::string& body) {
    // A second call with the same name replaces the script, which the failure cases use to change
    // tools between rounds.
    const fs::path path = tools_ / name;
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  testing::TempDir data_;
  testing::TempDir tools_;
  // Must stay below data_: members are built in order, and this one reads that folder's path.
  testing::ScopedEnv env_{"KORVEL_DATA", data_.path().c_str()};
};

// What ffprobe says of a file: "codec,sample rate,bit rate,duration".
std::string probe(const std::string& path) {
  ProcessOptions options;
  options.deadline = std::chrono::seconds(60);
  // p=0 drops the section names, so the stream's three values make the first line and the
  // container's duration the second.
  auto out = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,bit_rate:format=duration", "-of", "csv=p=0", path},
                         options);
  // Without commas this text fills only the first of the four fields the caller scans, so the
  // caller's check fails and prints it.
  if (!out || !out->ok()) return "unreadable";
  return out->out;
}

TEST_F(CallAudioTest, ARecordingIsCutIntoPiecesThatReadBack) {
  // 190 seconds make one full piece of 180 and a last one of 10, starting at 0 and 180000 ms.
  make_recording(190);
  // Piece 5 lies beyond the two this run writes, so overwriting can't remove it; the file list
  // below shows that old pieces are deleted.
  testing::write_file(recordings() / (std::string(kAudioCall) + ".p5.m4a"), "from an earlier run");
  auto answer = command_table().call("call_audio", Json{{"id", kAudioCall}}).get();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->size(), 2u) << dump_json(*answer);
  const std::string stem = (recordings() / kAudioCall).string();
  // Comparing the written JSON pins the key names and the whole-number form of startMs as well as
  // the values.
  EXPECT_EQ(dump_json((*answer)[0]), R"({"path":")" + stem + R"(.p0.m4a","startMs":0})");
  EXPECT_EQ(dump_json((*answer)[1]), R"({"path":")" + stem + R"(.p1.m4a","startMs":180000})");
  EXPECT_EQ(files(), (std::vector<std::string>{std::string(kAudioCall) + ".mp4", std::string(kAudioCall) + ".p0.m4a",
                                               std::string(kAudioCall) + ".p1.m4a"}));

  struct Read {
    std::string codec;
    int sample_rate = 0;
    double bit_rate = 0;
    double seconds = 0;
  };
  std::vector<Read> reads;
  for (const auto& piece : *answer) {
    const std::string text = probe(piece["path"].get<std::string>());
    char codec[16] = {};
    Read r;
    // Reads text such as "aac,16000,64000", a new line and "180.0". The limit of 15 leaves room
    // for the end mark in codec, and 4 means every field was found.
    ASSERT_EQ(std::sscanf(text.c_str(), "%15[^,],%d,%lf\n%lf", codec, &r.sample_rate, &r.bit_rate, &r.seconds), 4)
        << text;
    r.codec = codec;
    reads.push_back(r);
  }
  EXPECT_EQ(reads[0].codec, "aac");
  EXPECT_EQ(reads[0].sample_rate, 16000);
  // An AAC frame holds 1024 samples, 64 ms at 16 kHz, so a cut can't be exact; 0.1 s allows for
  // about one frame.
  EXPECT_NEAR(reads[0].seconds, 180.0, 0.1);
  // The encoder aims at the rate rather than hitting it, hence the margin.
  EXPECT_NEAR(reads[0].bit_rate, kPieceBitRate, 8000);
  EXPECT_EQ(reads[1].codec, "aac");
  EXPECT_NEAR(reads[1].seconds, 10.0, 0.5) << "the last piece holds what remains";
}

TEST_F(CallAudioTest, RefusalsBeforeAnyToolRuns) {
  EXPECT_EQ(command_answer("call_audio", {{"id", "not-a-call"}}), "error: Invalid call");
  EXPECT_EQ(command_answer("call_audio", {{"id", kAudioCall}}), "error: Recording is not available");
  // A folder now stands under the recording's name, so existing is not enough: it must be a file.
  fs::create_directories(recording());
  EXPECT_EQ(command_answer("call_audio", {{"id", kAudioCall}}), "error: Recording is not available");
  EXPECT_EQ(command_answer("call_audio", Json::object()),
            "error: invalid args `id` for command `call_audio`: command call_audio missing required key id");
}

// The id in capitals finds the recording made under the lower-case id, and
// names every piece in lower case.
TEST_F(CallAudioTest, PiecesFollowTheLoopAndTheLowerCaseName) {
  testing::write_file(recording(), "video");
  AudioTools tools;
  const fs::path log = tools_ / "runs";
  // writes its last argument (without "file:") and logs its arguments
  tools.ffmpeg = tool("ffmpeg", "echo \"$@\" >> " + log.string() +
                                    "\nfor a; do last=$a; done\n"
                                    "echo audio > \"${last#file:}\"\n");
  // The length comes from this answer alone: 400.2 s gives starts at 0, 180 and 360 s, the last
  // piece having 40.2 s left to cover.
  tools.ffprobe = tool("ffprobe", "echo duration=400.2\n");
  auto answer = call_audio("6F9619FF-8B86-D011-B42D-00CF4FC964FF", tools);
  ASSERT_TRUE(answer) << answer.error().message;
  std::vector<std::int64_t> starts;
  for (const auto& piece : *answer) starts.push_back(piece["startMs"].get<std::int64_t>());
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 180000, 360000}));
  EXPECT_EQ((*answer)[2]["path"], (recordings() / (std::string(kAudioCall) + ".p2.m4a")).string());
  const std::string runs = testing::read_file(log);
  // The last piece also asks for a full 180 s and relies on ffmpeg stopping at the end of the
  // input. Pieces are cut from the extracted audio, not from the video.
  EXPECT_NE(runs.find("-ss 360 -t 180 -i file:" + (recordings() / kAudioCall).string() + ".full.m4a"),
            std::string::npos)
      << runs;
  EXPECT_NE(runs.find("-b:a 64000"), std::string::npos);
  EXPECT_EQ(files().size(), 4u) << "the full audio is gone: only the recording and three pieces";
}

TEST_F(CallAudioTest, AFailedStepLeavesNoAudioFile) {
  testing::write_file(recording(), "video");
  // An old piece must go even when the new run fails.
  testing::write_file(recordings() / (std::string(kAudioCall) + ".p0.m4a"), "from an earlier run");
  // Writes the output file first, so the conversion that then exits with 1 leaves something to
  // clean up.
  const std::string writes = "for a; do last=$a; done\necho audio > \"${last#file:}\"\n";
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string ffprobe;
    std::chrono::milliseconds deadline;
    std::string error;
  } cases[] = {
      {"no duration", writes, "echo duration=N/A\n", std::chrono::seconds(30), "no duration"},
      {"a failing conversion", writes + "echo 'Stream map matches no streams.' >&2\nexit 1\n", "echo duration=9\n",
       std::chrono::seconds(30), "Stream map matches no streams."},
      {"a tool that hangs", "exec sleep 30\n", "echo duration=9\n", std::chrono::milliseconds(300), "timed out"},
  };
  // The folder is not set up again between rounds, so each failure must also leave the recording
  // in place for the next.
  for (const auto& c : cases) {
    AudioTools tools;
    tools.ffmpeg = tool("ffmpeg", c.ffmpeg);
    tools.ffprobe = tool("ffprobe", c.ffprobe);
    // Only the conversion's limit changes; 300 ms ends the hanging tool long before its 30 s
    // sleep.
    tools.convert_deadline = c.deadline;
    auto answer = call_audio(kAudioCall, tools);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().message.starts_with("The audio could not be read from the recording: ")) << c.name;
    EXPECT_TRUE(answer.error().message.ends_with(c.error)) << c.name << ": " << answer.error().message;
    EXPECT_EQ(files(), std::vector<std::string>{std::string(kAudioCall) + ".mp4"}) << c.name;
  }
}

TEST_F(CallAudioTest, ARecordingWithoutSoundIsAnAudioError) {
  fs::create_directories(recordings());
  ProcessOptions options;
  options.deadline = std::chrono::seconds(60);
  auto made = run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "color=c=black:size=16x16:rate=1:duration=3", "-c:v", "mpeg4", recording().string()},
                          options);
  ASSERT_TRUE(made && made->ok());
  // Here the real ffmpeg words the reason, so only the fixed start of the sentence is checked.
  const std::string answer = command_answer("call_audio", {{"id", kAudioCall}});
  EXPECT_TRUE(answer.starts_with("error: The audio could not be read from the recording: ")) << answer;
  EXPECT_EQ(files(), std::vector<std::string>{std::string(kAudioCall) + ".mp4"});
}

// The first duration line settles it even when unreadable: N/A followed by 3 is still "no
// duration". The value may have white space around it but must be a finite number and nothing
// else, so "3 sec" and "inf" fail. Zero and -1 pass, as the parser does not judge the range.
TEST(ProbeDuration, TheFirstDurationLineDecides) {
  struct Case {
    const char* output;
    double seconds;  // NAN: "no duration"
  } cases[] = {
      {"duration=400.2\n", 400.2},
      {"codec=aac\r\n  duration= 12.5 \r\n", 12.5},
      {"duration=0\n", 0},
      {"duration=-1\n", -1},
      {"duration=N/A\nduration=3\n", NAN},
      {"duration=\n", NAN},
      {"duration=3 sec\n", NAN},
      {"duration=inf\n", NAN},
      {"length=3\n", NAN},
      {"", NAN},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.output);
    // NAN never equals itself, so the marker needs isnan rather than a comparison.
    if (std::isnan(c.seconds)) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message, "no duration");
    } else {
      ASSERT_TRUE(got) << c.output;
      EXPECT_DOUBLE_EQ(*got, c.seconds);
    }
  }
}

}  // namespace
}  // namespace korvel
