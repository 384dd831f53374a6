#include "search/vector_rank.h"

#include <algorithm>
#include <cstring>

#if defined(__FAST_MATH__)
#error "scores are exact float arithmetic: build without -ffast-math"
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace korvel {
namespace {

// The total-order key of a float: its bits as a signed integer, with the
// magnitude bits of negative values flipped so that integer order is the
// IEEE total order.
std::int32_t total_order_key(float f) {
  std::int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

struct Scored {
  std::size_t position = 0;  // in the table: the tie-breaker that makes the order stable
  std::int64_t chunk = 0;
  float score = 0.0f;
};

#if defined(__SSE2__)
// Scores four entries of the query's length at once, one entry per SIMD
// lane. Each lane adds its products in the same order, with the same
// roundings, as dot_score does: the lanes only run side by side.
void dot_four(const float* query, std::size_t n, const float* const entries[4], float out[4]) {
  __m128 acc = _mm_setzero_ps();
  std::size_t d = 0;
  for (; d + 4 <= n; d += 4) {
    __m128 r0 = _mm_loadu_ps(entries[0] + d);
    __m128 r1 = _mm_loadu_ps(entries[1] + d);
    __m128 r2 = _mm_loadu_ps(entries[2] + d);
    __m128 r3 = _mm_loadu_ps(entries[3] + d);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r0 now holds position d of the four entries, r1 position d + 1, ...
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(query[d]), r0));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(query[d + 1]), r1));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(query[d + 2]), r2));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(query[d + 3]), r3));
  }
  _mm_storeu_ps(out, acc);
  for (; d < n; ++d) {
    for (int lane = 0; lane < 4; ++lane) out[lane] += query[d] * entries[lane][d];
  }
}
#endif

// Scores the entries at `positions` into `out` (appended in that order).
void score_entries(std::span<const ChunkVector> table, std::span<const float> query,
                   const std::vector<std::size_t>& positions, std::vector<Scored>& out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  auto full_length = [&](std::size_t p) { return table[p].vector.size() == query.size(); };
  while (i + 4 <= positions.size()) {
    const std::size_t* p = &positions[i];
    if (!(full_length(p[0]) && full_length(p[1]) && full_length(p[2]) && full_length(p[3]))) break;
    const float* entries[4] = {table[p[0]].vector.data(), table[p[1]].vector.data(), table[p[2]].vector.data(),
                               table[p[3]].vector.data()};
    float scores[4];
    dot_four(query.data(), query.size(), entries, scores);
    for (int lane = 0; lane < 4; ++lane) out.push_back(Scored{p[lane], table[p[lane]].chunk, scores[lane]});
    i += 4;
  }
#endif
  // entries of another length, and the last few
  for (; i < positions.size(); ++i) {
    const auto& entry = table[positions[i]];
    out.push_back(Scored{positions[i], entry.chunk, dot_score(query, entry.vector)});
  }
}

}  // namespace

float dot_score(std::span<const float> query, std::span<const float> entry) {
  const std::size_t n = std::min(query.size(), entry.size());
  float sum = 0.0f;
  for (std::size_t d = 0; d < n; ++d) sum += query[d] * entry[d];
  return sum;
}

bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

std::vector<VectorCandidate> rank_vectors(std::span<const ChunkVector> table, std::span<const float> query,
                                          const std::unordered_set<std::int64_t>* only, std::size_t keep) {
  std::vector<Scored> scored;
  scored.reserve(only ? std::min(only->size(), table.size()) : table.size());
  // Scored in blocks so that the SIMD path sees runs of full-length entries.
  constexpr std::size_t kBlock = 256;
  std::vector<std::size_t> block;
  block.reserve(kBlock);
  for (std::size_t p = 0; p < table.size(); ++p) {
    if (only && !only->contains(table[p].chunk)) continue;
    block.push_back(p);
    if (block.size() == kBlock) {
      score_entries(table, query, block, scored);
      block.clear();
    }
  }
  score_entries(table, query, block, scored);

  // Highest score first; equal scores by table position, which is what a
  // stable sort of the whole list would give.
  auto before = [](const Scored& a, const Scored& b) {
    std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.position < b.position;
  };
  std::size_t n = std::min(keep, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), before);
  std::vector<VectorCandidate> top;
  top.reserve(n);
  for (std::size_t i = 0; i < n; ++i) top.push_back(VectorCandidate{scored[i].chunk, scored[i].score});
  return top;
}

}  // namespace korvel
