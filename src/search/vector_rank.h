// The vector leg of source search: a linear scan of the chunk vectors in
// memory, scored by dot product with the query in exact 32-bit float
// arithmetic.
//
// Exactness: a score is the sum, from the first shared position to the last,
// of query component times entry component, each product and each partial
// sum rounded to a 32-bit float (no fused multiply-add, no reordering). This
// file is compiled with -ffp-contract=off and never with -ffast-math.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "local/embedding.h"
#include "local/index_db.h"

namespace korvel {

struct VectorCandidate {
  std::int64_t chunk = 0;
  float score = 0.0f;
};

// The dot product over the positions both vectors have (the shorter length).
float dot_score(std::span<const float> query, std::span<const float> entry);

// True when `a` comes before `b` in the IEEE 754 total order of 32-bit floats
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
bool total_order_less(float a, float b);

// Scores every entry (only those whose chunk is in `only`, when given),
// sorts by score, highest first in the total order, equal scores keeping
// table order, and keeps the first `keep`. A table of 16,384 entries or more
// is scored in four slices on threads of its own, with the same answer.
std::vector<VectorCandidate> rank_vectors(std::span<const ChunkVector> table, std::span<const float> query,
                                          const std::unordered_set<std::int64_t>* only, std::size_t keep);

}  // namespace korvel
