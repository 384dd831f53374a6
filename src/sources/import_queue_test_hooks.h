// What the import queue's imports run with, for tests and benchmarks that
// stand in for the import or the clock. Only those and import_queue.cpp
// include this.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "sources/import_queue.h"

namespace korvel {

// Runs one import attempt of `path`, reporting through `progress`.
using ImportRunner = std::function<Result<SourceStats>(const std::string& path, const ProgressCallback& progress)>;

// The runner, retry delay and clock the queue's imports use.
struct ImportQueueSetup {
  ImportRunner runner;                                           // none: import_and_watch on the process-wide store
  std::chrono::milliseconds retry_delay = kRetryDelay;           // the pause before the second attempt
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock; paces
                                                                 // progress events and the retry delay
};

// Gives the queue what its imports run with from the next attempt on; a
// default setup gives back the real ones. The queue is process-wide (every
// page command and start-up reach the one queue), so its setup is too.
void configure_import_queue(ImportQueueSetup setup);
ImportQueueSetup import_queue_setup();

// Empties the registry and the cancel list.
void reset_import_queue_for_tests();

}  // namespace korvel
