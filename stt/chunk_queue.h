// The queue between the reader thread and the decoder thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "stt/result.h"

namespace korvel::stt {

using Samples = std::vector<std::int16_t>;

// Unbounded first-in-first-out queue of sample blocks: pushing never waits
// and never drops, so audio piles up in memory when decoding falls behind.
// Any thread may use it.
class ChunkQueue {
 public:
  // Appends one block. Ignored after close.
  void push(Samples samples);

  // Marks the end of input; `error` tells why reading stopped when it was not
  // a normal end. Only the first call counts.
  void close(std::optional<Error> error);

  struct Batch {
    std::vector<Samples> blocks;  // in arrival order
    bool ended = false;           // true once closed and these were the last
    std::optional<Error> error;   // the reading failure, with ended
  };

  // Waits at most `wait` for a block or the end, then takes everything queued.
  Batch take_all(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_: the queued blocks and the end of input.
  std::deque<Samples> blocks_;
  bool closed_ = false;
  std::optional<Error> error_;
};

}  // namespace korvel::stt
