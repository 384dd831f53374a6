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
  [[nodiscard]] virtual Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) = 0;
};

}  // namespace korvel
