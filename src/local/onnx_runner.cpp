#include "local/onnx_runner.h"

#include <malloc.h>

#include <cstdlib>
#include <string>

#include "local/file_digest.h"
#include "local/runner_part/onnx_runtime_part.h"
#include "local/tokenizer.h"

namespace korvel {
namespace {

std::filesystem::path model_file(const std::filesystem::path& folder) {
  auto nested = folder / "onnx" / "model.onnx";
  return std::filesystem::exists(nested) ? nested : folder / "model.onnx";
}

// The runner part, loaded on the first call.
Result<const OnnxRuntimePart*> runtime_part() {
  static const auto part = part_table<OnnxRuntimePart>(kOnnxRuntimeEntry);
  if (!part) return fail("embedding model: the ONNX Runtime part", part.error());
  return part;
}

}  // namespace

Result<std::string> model_identity(const std::filesystem::path& folder) {
  auto model = kept_file_sha256(model_file(folder));
  if (!model) return std::unexpected(model.error());
  auto tokenizer = kept_file_sha256(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(tokenizer.error());
  auto part = runtime_part();
  if (!part) return std::unexpected(part.error());
  return "model sha256 " + *model + "\ntokenizer sha256 " + *tokenizer + "\n" + (*part)->runtime_identity() +
         "threads " + std::to_string(kRunnerThreads) + "\nbatch " + std::to_string(kBatchSize) + " texts of at most " +
         std::to_string(kMaxTokens) + " tokens\n";
}

void switch_off_runtime_telemetry() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

Status check_onnx_model(const std::filesystem::path& file) {
  auto part = runtime_part();
  if (!part) return std::unexpected(part.error());
  return (*part)->check_model(file);
}

Result<std::unique_ptr<TextEmbedder>> load_onnx_embedder(const std::filesystem::path& folder, int threads) {
  return load_onnx_embedder(folder, RunnerOptions{.threads = threads});
}

Result<std::unique_ptr<TextEmbedder>> load_onnx_embedder(const std::filesystem::path& folder,
                                                         const RunnerOptions& runner) {
  auto tokenizer = WordPieceTokenizer::load(folder);
  if (!tokenizer) return fail("embedding model", tokenizer.error());
  auto path = model_file(folder);
  if (!std::filesystem::exists(path)) return fail("embedding model: missing " + path.string());
  auto part = runtime_part();
  if (!part) return std::unexpected(part.error());
  // A run's tensors are megabytes each and differ in size from run to run:
  // left to the C library's heap (whose threshold for mapping a block
  // rises with every large block freed) they scatter it, and the process
  // keeps the sum. Mapped, each goes back to the system when freed.
  static const bool mapped_blocks = ::mallopt(M_MMAP_THRESHOLD, 8 << 20) == 1;
  (void)mapped_blocks;  // a refused setting only costs memory
  return (*part)->load(path, std::move(*tokenizer), runner);
}

}  // namespace korvel
