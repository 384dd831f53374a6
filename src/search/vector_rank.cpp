#include "search/vector_rank.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/threads.h"

#if defined(__FAST_MATH__)
#error "scores are exact float arithmetic: build without -ffast-math"
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvel {
namespace {

constexpr std::size_t kLanes = ChunkVectorTable::kLanes;

// The total-order key of a float: its bits as a signed integer, with the
// magnitude bits of negative values flipped so that integer order is the
// IEEE total order.
std::int32_t total_order_key(float f) {
  std::int32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// A scorer of groups: scores `groups` groups of the table, one after the
// other from `codes` and `scales` (the layout of ChunkVectorTable::Group),
// over the first `shared` components, into out[group * kLanes + lane]. Each
// lane adds its own products in component order, rounding as dot_score
// does: the lanes only run side by side. Neither scorer may fuse a product
// into its sum (the file is built with -ffp-contract=off, and the AVX2
// target brings no fused multiply-add).
using GroupScorer = void (*)(const std::int8_t* codes, const float* scales, std::size_t groups, std::size_t length,
                             std::size_t shared, const float* query, float* out);

void score_groups_portable(const std::int8_t* codes, const float* scales, std::size_t groups, std::size_t length,
                           std::size_t shared, const float* query, float* out) {
  for (std::size_t g = 0; g < groups; ++g) {
    const std::int8_t* c = codes + g * length * kLanes;
    const float* s = scales + g * kLanes;
    float sums[kLanes] = {};
    for (std::size_t d = 0; d < shared; ++d) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const float component = s[lane] * static_cast<float>(c[d * kLanes + lane]);
        sums[lane] += query[d] * component;
      }
    }
    std::memcpy(out + g * kLanes, sums, sizeof sums);
  }
}

#if defined(__x86_64__)
// One group's eight components at position d, decoded: scale times byte.
__attribute__((target("avx2"))) inline __m256 decoded(const std::int8_t* codes, std::size_t d, __m256 scales) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + d * kLanes));
  return _mm256_mul_ps(scales, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)));
}

// Four groups at a time, so that four sums are in flight while each waits
// for its previous addition.
__attribute__((target("avx2"))) void score_groups_avx2(const std::int8_t* codes, const float* scales,
                                                       std::size_t groups, std::size_t length, std::size_t shared,
                                                       const float* query, float* out) {
  const std::size_t stride = length * kLanes;
  std::size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const float* s = scales + g * kLanes;
    const __m256 s0 = _mm256_loadu_ps(s), s1 = _mm256_loadu_ps(s + kLanes), s2 = _mm256_loadu_ps(s + 2 * kLanes),
                 s3 = _mm256_loadu_ps(s + 3 * kLanes);
    const std::int8_t* c = codes + g * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t d = 0; d < shared; ++d) {
      const __m256 q = _mm256_set1_ps(query[d]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(q, decoded(c, d, s0)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(q, decoded(c + stride, d, s1)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(q, decoded(c + 2 * stride, d, s2)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(q, decoded(c + 3 * stride, d, s3)));
    }
    float* o = out + g * kLanes;
    _mm256_storeu_ps(o, a0);
    _mm256_storeu_ps(o + kLanes, a1);
    _mm256_storeu_ps(o + 2 * kLanes, a2);
    _mm256_storeu_ps(o + 3 * kLanes, a3);
  }
  for (; g < groups; ++g) {
    const __m256 s = _mm256_loadu_ps(scales + g * kLanes);
    const std::int8_t* c = codes + g * stride;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t d = 0; d < shared; ++d) {
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(query[d]), decoded(c, d, s)));
    }
    _mm256_storeu_ps(out + g * kLanes, a);
  }
}
#endif

GroupScorer group_scorer(ScanPath path) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (path == ScanPath::kWidest && avx2) return score_groups_avx2;
#endif
  return score_groups_portable;  // without AVX2 the plain scorer is the widest
}

struct Scored {
  std::int32_t key = 0;        // total_order_key of the score
  std::uint32_t position = 0;  // in the table: the tie-breaker that makes the order stable
  float score = 0.0f;
};

// Highest score first; equal scores by table position.
bool before(const Scored& a, const Scored& b) { return a.key != b.key ? a.key > b.key : a.position < b.position; }

// The best `keep` entries offered so far, in a heap whose top is the worst
// of them: an entry that does not beat it is turned away at once.
class BestEntries {
 public:
  explicit BestEntries(std::size_t keep) : keep_(keep) {}

  bool admits(const Scored& s) const { return heap_.size() < keep_ || (keep_ > 0 && before(s, heap_.front())); }

  // Requires: admits(s).
  void add(const Scored& s) {
    if (heap_.size() == keep_) {
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.pop_back();
    }
    heap_.push_back(s);
    std::push_heap(heap_.begin(), heap_.end(), before);
  }

  std::vector<Scored> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), before);
    return std::move(heap_);
  }

 private:
  std::size_t keep_;
  std::vector<Scored> heap_;
};

// Offers one scored entry, checking the project's chunks only for an entry
// good enough to enter: most entries are turned away by score alone.
void offer(BestEntries& best, const ChunkVectorTable& table, const std::unordered_set<std::int64_t>* only,
           std::uint32_t position, float score) {
  const Scored s{total_order_key(score), position, score};
  if (!best.admits(s)) return;
  if (only && !only->contains(table.chunk(position))) return;
  best.add(s);
}

// Groups [begin, end) of the entries of the common length, a batch at a
// time into a buffer of fixed size.
void rank_groups(const ChunkVectorTable& table, std::span<const float> query,
                 const std::unordered_set<std::int64_t>* only, GroupScorer score_groups, std::size_t begin,
                 std::size_t end, BestEntries& best) {
  constexpr std::size_t kBatch = 64;  // groups: 2 KB of scores
  float scores[kBatch * kLanes];
  const std::size_t length = table.common_length();
  const std::size_t shared = std::min(length, query.size());
  for (std::size_t first = begin; first < end; first += kBatch) {
    const std::size_t count = std::min(kBatch, end - first);
    const ChunkVectorTable::Group head = table.group(first);
    score_groups(head.codes, head.scales, count, length, shared, query.data(), scores);
    for (std::size_t g = 0; g < count; ++g) {
      const ChunkVectorTable::Group group = table.group(first + g);
      for (std::size_t lane = 0; lane < group.lanes; ++lane) {
        offer(best, table, only, group.positions[lane], scores[g * kLanes + lane]);
      }
    }
  }
}

// The entries of other lengths, one by one.
void rank_others(const ChunkVectorTable& table, std::span<const float> query,
                 const std::unordered_set<std::int64_t>* only, BestEntries& best) {
  for (std::size_t i = 0; i < table.other_count(); ++i) {
    const ChunkVectorTable::Other entry = table.other(i);
    const std::size_t shared = std::min(query.size(), entry.codes.size());
    float sum = 0.0f;
    for (std::size_t d = 0; d < shared; ++d) {
      const float component = entry.scale * static_cast<float>(entry.codes[d]);
      sum += query[d] * component;
    }
    offer(best, table, only, entry.position, sum);
  }
}

// Below this many components the scan is cheaper than handing parts of it
// to other threads (about 0.1 ms of work).
constexpr std::size_t kComponentsPerPart = 1 << 20;

std::size_t scan_parts(const ChunkVectorTable& table, std::size_t threads) {
  if (threads == 0) {
    const std::size_t work = table.group_count() * kLanes * table.common_length();
    threads = std::min<std::size_t>({kMaxScanThreads, std::max(1u, std::thread::hardware_concurrency()),
                                     std::max<std::size_t>(1, work / kComponentsPerPart)});
  }
  return std::max<std::size_t>(1, std::min(threads, table.group_count()));
}

// One scan cut into parts by groups, each part with its own best entries.
// Whoever runs it takes the next part not yet taken: the calling thread runs
// parts too, so the scan ends even when the pool has no free thread, and it
// waits only for parts other threads have already begun. A pool thread that
// comes late finds nothing left and touches nothing but this state.
struct SplitScan {
  SplitScan(const ChunkVectorTable& t, std::span<const float> q, const std::unordered_set<std::int64_t>* o,
            GroupScorer s, std::size_t parts, std::size_t keep)
      : table(t), query(q), only(o), score_groups(s), best(parts, BestEntries(keep)) {}

  void run_parts() {
    const std::size_t parts = best.size(), groups = table.group_count();
    for (std::size_t p; (p = next.fetch_add(1)) < parts;) {
      rank_groups(table, query, only, score_groups, groups * p / parts, groups * (p + 1) / parts, best[p]);
      std::lock_guard lock(mu);
      if (++done == parts) finished.notify_all();
    }
  }

  void wait() {
    std::unique_lock lock(mu);
    finished.wait(lock, [&] { return done == best.size(); });
  }

  const ChunkVectorTable& table;
  std::span<const float> query;
  const std::unordered_set<std::int64_t>* only;
  GroupScorer score_groups;
  std::vector<BestEntries> best;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable finished;
  std::size_t done = 0;  // guarded by mu
};

}  // namespace

float dot_score(std::span<const float> query, std::span<const float> entry) {
  const std::size_t n = std::min(query.size(), entry.size());
  float sum = 0.0f;
  for (std::size_t d = 0; d < n; ++d) sum += query[d] * entry[d];
  return sum;
}

bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

std::vector<VectorCandidate> rank_vectors(const ChunkVectorTable& table, std::span<const float> query,
                                          const std::unordered_set<std::int64_t>* only, std::size_t keep, ScanPath path,
                                          std::size_t threads) {
  // Every entry is compared with the best `keep` by (score, position), so the
  // order in which the groups and the other entries are offered is free, and
  // so is the cut into parts: the best of the parts' best are the best.
  BestEntries best(keep);
  const std::size_t parts = scan_parts(table, threads);
  if (parts == 1) {
    rank_groups(table, query, only, group_scorer(path), 0, table.group_count(), best);
  } else {
    auto scan = std::make_shared<SplitScan>(table, query, only, group_scorer(path), parts, keep);
    for (std::size_t helper = 1; helper < parts; ++helper) BlockingPool::shared().post([scan] { scan->run_parts(); });
    scan->run_parts();
    scan->wait();
    for (BestEntries& part : scan->best) {
      for (const Scored& s : std::move(part).sorted()) {
        if (!best.admits(s)) break;  // sorted: the rest of this part is worse still
        best.add(s);
      }
    }
  }
  rank_others(table, query, only, best);
  std::vector<VectorCandidate> top;
  for (const Scored& s : std::move(best).sorted()) top.push_back(VectorCandidate{table.chunk(s.position), s.score});
  return top;
}

}  // namespace korvel
