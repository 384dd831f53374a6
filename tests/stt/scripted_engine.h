// A speech engine that says what its script says, at the sample positions
// the script gives, and remembers every sample it took.
#pragma once

#include <optional>
#include <vector>

#include "stt/engine.h"

namespace korvel::stt::testing {

class ScriptedEngine final : public SpeechEngine {
 public:
  // Results given out once `at` samples have been taken.
  struct Cue {
    std::int64_t at = 0;
    std::vector<EngineResult> results;
  };
  std::vector<Cue> cues;
  std::vector<EngineResult> at_finish;
  std::optional<std::pair<std::int64_t, std::string>> fail_at;  // taking fails from there on
  std::optional<std::string> fail_finish;

  std::vector<std::int16_t> taken;  // every sample, in order
  int accepts_after_failure = 0;    // calls made after a failure (should stay 0)
  bool finished = false;

  Result<std::vector<EngineResult>> accept(std::span<const std::int16_t> samples) override;
  Result<std::vector<EngineResult>> finish() override;

 private:
  std::size_t next_cue_ = 0;
  bool failed_ = false;
};

}  // namespace korvel::stt::testing
