// Every test program runs with ONNX Runtime's telemetry switched off, as the
// shipped programs do. Linked into each test program as an object, so this
// runs before gtest's main and before any thread starts.
#include "local/onnx_runner.h"

namespace {

[[maybe_unused]] const bool telemetry_off = [] {
  korvel::switch_off_runtime_telemetry();
  return true;
}();

}  // namespace
