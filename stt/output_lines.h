// The kinds of output line and the values in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stt/engine.h"

namespace korvel::stt {

// Milliseconds of a position counted in 16 kHz samples, with halves rounded
// away from zero: 40 samples (2.5 ms) give 3.
std::int64_t samples_to_ms(std::int64_t samples);

// `text` without white space and line breaks at either end; inner ones stay.
std::string trim_text(std::string_view text);

// {"ok":true} when `why` is empty, else {"ok":false,"why":why}.
nlohmann::json check_answer(const std::optional<std::string>& why);

// {"text","final","startMs","endMs"} of a result whose text is already trimmed.
nlohmann::json result_line(const EngineResult& result);

// {"error": message}: the final error line of a failed run.
nlohmann::json error_line(std::string_view message);

}  // namespace korvel::stt
