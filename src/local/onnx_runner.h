// The text-embedding runner: a BERT WordPiece tokenizer in front of an ONNX
// Runtime session on the CPU, CLS pooling and L2 normalisation, as the
// publisher of bge-small-en-v1.5 prescribes for that model.
//
// What the platform must give: ONNX Runtime's default CPU execution, a model
// whose graph takes input_ids, attention_mask and token_type_ids (int64,
// [batch, tokens]) and answers last_hidden_state ([batch, tokens, hidden]).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "local/text_embedder.h"

namespace korvel {

inline constexpr int kRunnerThreads = 4;        // intra-op threads per model run
inline constexpr std::size_t kMaxTokens = 256;  // the runner's default of 512 is overridden
inline constexpr std::size_t kBatchSize = 256;  // texts per model run

// Switches off the telemetry client built into ONNX Runtime, which otherwise
// writes a device id and an event queue under ~/.cache/Microsoft and sends
// them to an outside host. It sets ORT_DISABLE_TELEMETRY=1 in the
// environment, which the runtime reads when it starts: every program that may
// load a model calls this first thing in main(), before any thread starts
// (setenv is not safe beside threads that read the environment).
void switch_off_runtime_telemetry();

// Whether `file` is a model ONNX Runtime can run (a session is made from it
// and dropped). Fails with "embedding model: <detail>".
[[nodiscard]] Status check_onnx_model(const std::filesystem::path& file);

// Loads `folder`/onnx/model.onnx (or `folder`/model.onnx) and the tokenizer
// files beside it (see tokenizer.h). `threads` intra-op threads; 0 lets ONNX
// Runtime use every core. Fails with "embedding model: <detail>" when a file
// is missing or the runtime refuses the model.
[[nodiscard]] Result<std::unique_ptr<TextEmbedder>> load_onnx_embedder(const std::filesystem::path& folder,
                                                                       int threads);

}  // namespace korvel
