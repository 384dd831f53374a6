// The entry of the part `runner` (korvel-runner.so): the code that calls ONNX
// Runtime (the session, the kept graph, the runs). local/onnx_runner.cpp
// loads it on the first model run, so that a start which runs no model never
// maps the runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/part.h"
#include "base/result.h"
#include "local/text_embedder.h"
#include "local/tokenizer.h"

namespace korvel {

struct RunnerOptions;  // local/onnx_runner.h

// What the part does; the functions of local/onnx_runner.h reach it through
// this table.
struct OnnxRuntimePart {
  // "runtime <version>\nprocessor <instruction sets>\n": what besides the
  // model's files decides a vector's bits.
  std::string (*runtime_identity)();
  // See check_onnx_model.
  Status (*check_model)(const std::filesystem::path& file);
  // Loads `model` to run behind `tokenizer`, keeping its optimised graph
  // beside it (see load_onnx_embedder).
  Result<std::unique_ptr<TextEmbedder>> (*load)(const std::filesystem::path& model, WordPieceTokenizer tokenizer,
                                                const RunnerOptions& options);
};

inline constexpr PartEntry kOnnxRuntimeEntry = {"runner", "korvel_onnx_runtime_part"};

}  // namespace korvel

extern "C" {
// Hands out the part's table.
__attribute__((visibility("default"))) const korvel::OnnxRuntimePart* korvel_onnx_runtime_part();
}
