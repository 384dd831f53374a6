// The vector leg of source search: a linear scan of the chunk vector table,
// scored by dot product with the query in exact 32-bit float arithmetic.
//
// Exactness: a score is the sum, from the first shared position to the last,
// of query component times entry component, each product and each partial
// sum rounded to a 32-bit float (no fused multiply-add, no reordering); an
// entry component is its scale times its byte, rounded to a 32-bit float, as
// decode_vector gives it. This file is compiled with -ffp-contract=off and
// never with -ffast-math.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "local/vector_table.h"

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

// How a scan scores the entries: with the widest lanes the processor has
// (AVX2 where present), or with plain code that any processor runs. Both
// give the same scores bit for bit.
enum class ScanPath { kWidest, kPortable };

// The most threads one scan is cut over.
inline constexpr std::size_t kMaxScanThreads = 4;

// Scores every entry (only those whose chunk is in `only`, when given) and
// answers the first `keep` of them sorted by score, highest first in the
// total order, equal scores in table order: what a stable sort of every
// score would give. One pass, cut over `threads` threads (the calling one
// and the shared blocking pool's); 0 lets the table's size decide, up to
// kMaxScanThreads, one thread for a small table. Besides the answer each
// part keeps a fixed buffer of scores and its best `keep` so far. The answer
// is the same whatever the cut.
std::vector<VectorCandidate> rank_vectors(const ChunkVectorTable& table, std::span<const float> query,
                                          const std::unordered_set<std::int64_t>* only, std::size_t keep,
                                          ScanPath path = ScanPath::kWidest, std::size_t threads = 0);

}  // namespace korvel
