#include "search/vector_rank.h"

#include <algorithm>
#include <cstring>
#include <thread>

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

// Tables this large are scanned in kScanSlices slices on threads of their
// own: the scan reads every vector and is bound by memory bandwidth, which
// one core does not use up.
constexpr std::size_t kScanSlices = 4;
constexpr std::size_t kEntriesPerSlice = 16384;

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

// Sorts the first `keep` of `scored` into place, highest score first and
// equal scores by table position (what a stable sort of the whole list
// gives), and drops the rest.
void keep_best(std::vector<Scored>& scored, std::size_t keep) {
  auto before = [](const Scored& a, const Scored& b) {
    std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.position < b.position;
  };
  std::size_t n = std::min(keep, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), before);
  scored.resize(n);
}

// The best `keep` entries of table[begin, end).
std::vector<Scored> best_in(std::span<const ChunkVector> table, std::span<const float> query,
                            const std::unordered_set<std::int64_t>* only, std::size_t keep, std::size_t begin,
                            std::size_t end) {
  std::vector<Scored> scored;
  scored.reserve(end - begin);
  // Scored in blocks so that the SIMD path sees runs of full-length entries.
  constexpr std::size_t kBlock = 256;
  std::vector<std::size_t> block;
  block.reserve(kBlock);
  for (std::size_t p = begin; p < end; ++p) {
    if (only && !only->contains(table[p].chunk)) continue;
    block.push_back(p);
    if (block.size() == kBlock) {
      score_entries(table, query, block, scored);
      block.clear();
    }
  }
  score_entries(table, query, block, scored);
  keep_best(scored, keep);
  return scored;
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
  // Large tables are scored in a few slices at once: every score is computed
  // exactly as alone, and each slice's best `keep` (by score, then table
  // position) hold the overall best `keep`, so the answer does not change.
  const std::size_t slices = table.size() < kEntriesPerSlice ? 1 : kScanSlices;
  std::vector<std::vector<Scored>> best(slices);
  auto run = [&](std::size_t slice) {
    std::size_t begin = table.size() * slice / slices, end = table.size() * (slice + 1) / slices;
    best[slice] = best_in(table, query, only, keep, begin, end);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t slice = 1; slice < slices; ++slice) helpers.emplace_back(run, slice);
    run(0);
  }
  std::vector<Scored> merged;
  for (auto& slice : best) merged.insert(merged.end(), slice.begin(), slice.end());
  keep_best(merged, keep);
  std::vector<VectorCandidate> top;
  top.reserve(merged.size());
  for (const auto& s : merged) top.push_back(VectorCandidate{s.chunk, s.score});
  return top;
}

}  // namespace korvel
