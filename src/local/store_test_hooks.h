// What tests change in the process-wide store. Only tests, benchmarks and
// store.cpp include this.
#pragma once

#include <memory>

#include "local/store.h"

namespace korvel {

// Replace or drop the process-wide store. Holders keep theirs.
void install_store_for_tests(std::shared_ptr<Store> store);
void reset_store_for_tests();

}  // namespace korvel
