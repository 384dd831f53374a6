// The availability check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "stt/line_writer.h"

namespace korvel::stt {

inline constexpr char kNotAvailable[] = "Speech transcription is not available on this computer";
inline constexpr char kNoEnglish[] = "English is not supported on this computer";

// Why on-device English transcription cannot run with the model in `dir`, or
// nothing when it can: kNoEnglish when the model's files are missing,
// kNotAvailable when a decoder does not start on them. There is never
// anything to install.
std::optional<std::string> check_failure(const std::filesystem::path& dir);

// What a successful check rests on: each of the engine's files (engine_files)
// and the program itself, by path, size and modification time, one per line.
// None when one of them cannot be looked at.
std::optional<std::string> check_fingerprint(const std::filesystem::path& dir);

// Where the fingerprint of the last successful check is kept:
// "$XDG_CACHE_HOME/korvel/stt-check" (an absolute XDG_CACHE_HOME), else
// "$HOME/.cache/korvel/stt-check"; none without either.
std::optional<std::filesystem::path> check_record_file();

// Writes the one check answer for the model in `dir` to `out`. Never fails.
// Starting a decoder takes about a second of a core (seconds on a busy
// machine, where the caller waits 4): a check whose files are the same as at
// the last successful one answers ok from its record, without starting one.
// A successful check writes its record (best effort, after the answer).
void run_check(const std::filesystem::path& dir, LineWriter& out);

}  // namespace korvel::stt
