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
#include <string>

#include "base/result.h"
#include "local/text_embedder.h"
#include "local/tokenizer.h"

namespace korvel {

inline constexpr int kRunnerThreads = 4;        // intra-op threads per model run
inline constexpr std::size_t kMaxTokens = 256;  // the runner's default of 512 is overridden
inline constexpr std::size_t kBatchSize = 256;  // texts padded together to their longest
// Padded tokens (rows x width) one model run may hold. The runtime's working
// memory grows with the run (256 rows of 256 tokens took 4 GiB), while
// tokens per CPU-second stay the same from 16 rows up; a batch of
// kBatchSize texts is therefore run a few rows at a time, each run padded to
// the batch's width, so that a text's vector is the very same as in one run.
inline constexpr std::size_t kRunTokens = 4096;

// Where a run's intermediate tensors live.
enum class RunMemory {
  // Each tensor is an allocation of its own, given back when its last reader
  // is done: the lowest peak, but every run maps, faults in and zeroes all
  // its memory again (3 to 4 times slower, most of it in the kernel).
  kPerTensor,
  // The runtime's CPU arena, with one planned block per input shape (the
  // memory pattern): the fastest, but the arena keeps its high-water mark for
  // the session's life.
  kArena,
  // As kArena while an embedding call runs; its last run gives the arena's
  // free memory back to the system.
  kArenaPerCall,
};

// Whether the runtime's intra-op threads spin a while for more work before
// they block. Spinning hands the steps of a run from thread to thread
// sooner: one question took 9.7-10.1 ms spinning and 14.2-14.6 ms blocking
// (bge-small, 4 threads, a calm machine). Blocking leaves the cores to
// others: a batch of 256 texts of 120 words took up to 40% less CPU and no
// longer on a busy machine, and no more on a calm one; on a machine loaded
// far past its cores blocking was also the faster for a question
// (search_bench --only spin measures all three in one run).
enum class Spinning {
  kNever,
  kAlways,  // the runtime's default
  // A call of one text (a question, a call's sentence, one example) runs on
  // a session whose threads spin as the runtime's default has them; a call
  // of several texts on one whose threads block. Both sessions come from
  // the kept graph (see load_onnx_embedder) and give the very same vectors;
  // a model whose graph is not kept has one session, the question's.
  kForQuestions,
};

// How the runner runs the model; the defaults are the product's.
struct RunnerOptions {
  int threads = kRunnerThreads;  // intra-op threads; 0 lets ONNX Runtime use every core
  std::size_t run_tokens = kRunTokens;
  RunMemory memory = RunMemory::kArenaPerCall;
  Spinning spin = Spinning::kForQuestions;
};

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

// What decides a vector besides its text, read without loading the model:
// the digests of the model file and tokenizer.json in `folder`, the
// runtime's version, the processor's instruction sets its kernels choose
// from, and the runner's fixed settings. Equal identities give bit-identical
// vectors. Fails with "<path>: <reason>" when a file cannot be read.
[[nodiscard]] Result<std::string> model_identity(const std::filesystem::path& folder);

// Loads `folder`/onnx/model.onnx (or `folder`/model.onnx) and the tokenizer
// files beside it (see tokenizer.h). `threads` intra-op threads; 0 lets ONNX
// Runtime use every core. Fails with "embedding model: <detail>" when a file
// is missing or the runtime refuses the model.
// The runtime's optimised graph is kept beside the model file, its weights
// packed as the runtime's kernels read them, under a key naming the model's
// digest, the runtime and the processor they were made for (see
// runner_part/kept_graph.h for the files), so that later loads neither
// optimise nor pack again: they map the weights. One process makes it at a
// time; the others wait for it and take its graph. A graph whose key does not
// match, or that the runtime refuses, is made again from the model, and what
// no key names is removed. When it cannot be kept (a read-only folder, a full
// disk, another maker that does not finish) the model loads all the same,
// optimised in memory: the launch log says so once, and nothing half-written
// is left.
[[nodiscard]] Result<std::unique_ptr<TextEmbedder>> load_onnx_embedder(const std::filesystem::path& folder,
                                                                       int threads);
[[nodiscard]] Result<std::unique_ptr<TextEmbedder>> load_onnx_embedder(const std::filesystem::path& folder,
                                                                       const RunnerOptions& options);

}  // namespace korvel
