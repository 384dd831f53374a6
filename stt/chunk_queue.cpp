/*
 * Passes sample blocks between threads under one mutex; close marks an end that take_all reports
 * together with the last blocks.
 */
#include "stt/chunk_queue.h"

#include <iterator>
#include <utility>

namespace korvel::stt {

void ChunkQueue::push(Samples samples) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // nothing is read after the end
    blocks_.push_back(std::move(samples));
  }
  changed_.notify_one();
}

void ChunkQueue::close(std::optional<Error> error) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the first end is the one that counts
    closed_ = true;
    error_ = std::move(error);
  }
  changed_.notify_one();
}

ChunkQueue::Batch ChunkQueue::take_all(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate also catches a push or close made before the wait began; on a timeout the batch
  // comes back empty and not ended.
  changed_.wait_for(lock, wait, [this] { return closed_ || !blocks_.empty(); });
  Batch batch;
  batch.blocks.assign(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
  blocks_.clear();
  batch.ended = closed_;
  if (closed_) batch.error = error_;
  return batch;
}

}  // namespace korvel::stt
