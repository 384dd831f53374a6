// Sessions of the embedding model in ONNX Runtime: their options per use,
// and where each comes from: the graph kept beside the model (kept_graph.h),
// the model optimised and kept, or the model optimised in memory when nothing
// can be kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "base/result.h"
#include "local/onnx_runner.h"
#include "local/runner_part/kept_graph.h"

namespace korvel {

// One runtime environment for the process, as ONNX Runtime expects.
Ort::Env& runtime_env();

// "runtime <version>\nprocessor <instruction sets>\n" (see OnnxRuntimePart).
std::string runtime_identity();

// What a session runs for: one text (a question, a call's sentence) wants
// its answer soon; a list (an import's batches, the example bank) wants the
// most texts for the CPU.
enum class Use { kQuestion = 0, kBatch = 1 };

// The use of a call of `texts` texts: one is a question.
Use use_of(std::size_t texts);

// Whether the intra-op threads of a session for `use` spin (see Spinning).
bool spins(const RunnerOptions& runner, Use use);

// The options of a session for `use`.
Ort::SessionOptions session_options(const RunnerOptions& runner, Use use);

// The key a kept graph of `model` must carry: the model's digest, the
// runtime, the processor and the layout. Fails with "<path>: <reason>" when
// the model cannot be read.
[[nodiscard]] Result<std::string> graph_key(const std::filesystem::path& model);

// A session for `use` of the kept graph of `entry` in `dir`, when the
// graph's and the weights' bytes are the ones the key was written for and the
// runtime takes them; none otherwise.
std::optional<Ort::Session> open_kept_graph(const std::filesystem::path& dir, const kept_graph::Entry& entry,
                                            const RunnerOptions& runner, Use use);

// A loaded model, with the kept graph it came from when it came from one.
struct Made {
  Ort::Session session;
  std::optional<kept_graph::Entry> kept;
};

// A session for `use` of `model`: from its kept graph when there is one that
// loads, else optimised and kept, one maker at a time per folder (a load
// that finds another making waits for it and takes its graph). When nothing
// can be kept (no key: `key` failed; a read-only folder, a full disk, a
// maker that does not finish) the model is optimised in memory, the launch
// log says so once per process, and nothing half-written is left. Throws
// Ort::Exception when the runtime refuses the model.
Made load_session(const std::filesystem::path& model, const Result<std::string>& key, const RunnerOptions& runner,
                  Use use);

}  // namespace korvel
