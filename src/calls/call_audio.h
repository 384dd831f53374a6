// The audio of a call's recording cut into pieces the service can transcribe
// one by one: 180 seconds of AAC at 64000 bit/s each, in the Recordings
// folder as "<id>.p<n>.m4a". The work is done by ffmpeg and ffprobe, started
// from an argument vector and killed when their deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

inline constexpr int kPieceSeconds = 180;
inline constexpr int kPieceBitRate = 64000;

// The programs and how long each run may take. The whole audio track is
// converted once (a three-hour call takes a few minutes on a slow machine);
// each piece is 180 seconds of it.
struct AudioTools {
  std::string ffmpeg = "/usr/bin/ffmpeg";
  std::string ffprobe = "/usr/bin/ffprobe";
  std::chrono::milliseconds convert_deadline = std::chrono::minutes(15);
  std::chrono::milliseconds probe_deadline = std::chrono::seconds(60);
  std::chrono::milliseconds piece_deadline = std::chrono::minutes(5);
};

// Runs a program and waits for it, at most `deadline`. Answers its standard
// output (invalid UTF-8 replaced). Fails with the start error, with its
// standard error trimmed (possibly empty) when it exits with a status other
// than 0, or with "<program>: timed out" when it was killed at the deadline.
[[nodiscard]] Result<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

// The seconds in ffprobe's "duration=<seconds>" line (the first line that
// begins so, trimmed). Fails with "no duration" when there is no such line or
// it holds no finite number (ffprobe writes "N/A" when it cannot tell).
[[nodiscard]] Result<double> parse_duration(std::string_view probe_output);

// The command body: [{"path":..,"startMs":..}, ...] in order, one piece per
// started 180 seconds (a recording of 0 seconds or less gives []). The id may
// be any text form of a UUID; the files are named after its lower-case
// hyphenated form. A recording still being finished (a call just stopped)
// is waited for first, at most kRecordingFinishWait. Removes the call's
// earlier pieces first. Fails with
// "Invalid call", "Recording is not available" (no regular file at the
// recording's path), or "The audio could not be read from the recording:
// <detail>", after which no .m4a file of the call remains.
[[nodiscard]] Result<Json> call_audio(const std::string& id, const AudioTools& tools = {});

}  // namespace korvel
