/*
 * Plays back scripted results and failures by the count of samples taken so far, this call's
 * included.
 */
#include "stt/scripted_engine.h"

namespace korvel::stt::testing {

Result<std::vector<EngineResult>> ScriptedEngine::accept(std::span<const std::int16_t> samples) {
  if (failed_) ++accepts_after_failure;
  taken.insert(taken.end(), samples.begin(), samples.end());
  const auto position = std::int64_t(taken.size());
  // Checked before the cues, so results due in the same call are withheld.
  if (fail_at && position >= fail_at->first) {
    failed_ = true;
    return std::unexpected(Error{fail_at->second});
  }
  std::vector<EngineResult> out;
  // Stops at the first cue not yet due, so cues must be in ascending order.
  for (; next_cue_ < cues.size() && cues[next_cue_].at <= position; ++next_cue_)
    out.insert(out.end(), cues[next_cue_].results.begin(), cues[next_cue_].results.end());
  return out;
}

Result<std::vector<EngineResult>> ScriptedEngine::finish() {
  finished = true;
  if (fail_finish) return std::unexpected(Error{*fail_finish});
  return at_finish;
}

}  // namespace korvel::stt::testing
