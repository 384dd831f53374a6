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

// Writes the one check answer for the model in `dir` to `out`. Never fails.
void run_check(const std::filesystem::path& dir, LineWriter& out);

}  // namespace korvel::stt
