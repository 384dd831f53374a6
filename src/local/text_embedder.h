// The model interface: what turns texts into vectors. The embedding model
// slot (embedding.h) holds one; the ONNX runner (onnx_runner.h) implements it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel {

using Vector = std::vector<float>;

inline constexpr std::size_t kVectorLength = 384;

// Something that turns a list of texts into one vector per text, in order.
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  // Runs the texts in input order (the same list always gives the very same
  // vectors).
  [[nodiscard]] virtual Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) = 0;
  // As `embed`, free to run the texts in another order (by length, so that
  // less of each run is padding). Answers stay in input order; a vector may
  // differ from `embed`'s by float rounding. Defaults to `embed`.
  [[nodiscard]] virtual Result<std::vector<Vector>> embed_by_length(const std::vector<std::string>& texts) {
    return embed(texts);
  }
};

}  // namespace korvel
