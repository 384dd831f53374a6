// What tests watch in the file watcher. Only tests and watcher.cpp include
// this.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel {

// Called after each batch with the number of distinct paths it held. For
// tests, which wait for batches instead of sleeping; an empty function
// removes it. Process-wide like the watcher registry whose handlers call it.
void set_batch_observer_for_tests(std::function<void(std::size_t)> observer);

}  // namespace korvel
