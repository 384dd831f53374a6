/*
 * Builds the JSON object for each kind of output line; result_line turns sample positions into
 * milliseconds on the way.
 */
#include "stt/output_lines.h"

namespace korvel::stt {

std::int64_t samples_to_ms(std::int64_t samples) {
  // 16 samples per millisecond: add half a millisecond's worth, then truncate.
  constexpr std::int64_t per_ms = kSampleRate / 1000;
  // Division truncates toward zero, so a negative count is rounded through its positive mirror:
  // -40 gives -(48 / 16) = -3, where adding 8 directly would give -2.
  if (samples < 0) return -((-samples + per_ms / 2) / per_ms);
  return (samples + per_ms / 2) / per_ms;
}

std::string trim_text(std::string_view text) {
  constexpr std::string_view blank = " \t\n\r\v\f";
  std::size_t first = text.find_first_not_of(blank);
  // Empty or all-blank text ends here, before npos could enter the length below.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blank);
  return std::string(text.substr(first, last - first + 1));
}

nlohmann::json check_answer(const std::optional<std::string>& why) {
  if (!why) return {{"ok", true}};
  return {{"ok", false}, {"why", *why}};
}

nlohmann::json result_line(const EngineResult& result) {
  return {{"text", result.text},
          {"final", result.final},
          {"startMs", samples_to_ms(result.start_sample)},
          {"endMs", samples_to_ms(result.end_sample)}};
}

nlohmann::json error_line(std::string_view message) { return {{"error", message}}; }

}  // namespace korvel::stt
