// What tests change in the process's embedding. Only tests, benchmarks and
// embedding.cpp include this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "local/embedding.h"

namespace korvel {

// Replaces the model runs of every slot in the process by `fake`, which gets
// the inputs (prefixes already applied) and answers one vector per input.
// An empty function restores the real runner (the default). For tests of
// other subsystems whose subject is not the model.
void set_embedder_for_tests(std::function<Result<std::vector<Vector>>(const std::vector<std::string>&)> fake);

}  // namespace korvel
