#include "local/embedding.h"
#include "local/embedding_test_hooks.h"

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "local/onnx_runner.h"
#include "platform/model_download.h"

namespace korvel {
namespace {

using FakeEmbedder = std::function<Result<std::vector<Vector>>(const std::vector<std::string>&)>;

// The test seam. Read on every call, so tests can switch it at any time.
std::mutex fake_mu;
FakeEmbedder fake_embedder;  // guarded by fake_mu

FakeEmbedder current_fake() {
  std::lock_guard<std::mutex> l(fake_mu);
  return fake_embedder;
}

// A downloaded file is kept only when it is what it claims to be: the model
// one ONNX Runtime can open, the tokenizer one the tokenizer can read.
Status check_model_file(std::string_view file, const std::filesystem::path& path) {
  if (file == "tokenizer.json") {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto json = parse_json(*text);
    if (!json || !json->is_object() || !json->contains("model")) return fail("tokenizer: not a tokenizer file");
    return {};
  }
  return check_onnx_model(path);
}

Result<std::unique_ptr<TextEmbedder>> load_default_model() {
  auto folder = ensure_model_files(model_cache_dir(), check_model_file);
  if (!folder) return std::unexpected(folder.error());
  auto runner = load_onnx_embedder(*folder, kRunnerThreads);
  if (!runner) {
    forget_model_files(model_cache_dir());  // damaged: the next creation downloads it again
    return std::unexpected(runner.error());
  }
  return std::move(*runner);
}

std::optional<std::string> default_model_identity() {
  auto folder = cached_model_folder(model_cache_dir());
  if (!folder) return std::nullopt;  // not downloaded yet
  auto identity = model_identity(*folder);
  if (!identity) return std::nullopt;  // unreadable: loading will say why
  return *identity;
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

EmbeddingModel::EmbeddingModel() : loader_(load_default_model), identity_(default_model_identity) {}

EmbeddingModel::EmbeddingModel(EmbedderLoader loader, ModelIdentity identity)
    : loader_(std::move(loader)), identity_(std::move(identity)) {}

std::optional<std::string> EmbeddingModel::identity() {
  if (current_fake() || !identity_) return std::nullopt;
  return identity_();
}

bool EmbeddingModel::loaded() {
  std::lock_guard<std::mutex> l(mu_);
  return embedder_ != nullptr;
}

void EmbeddingModel::unload() {
  std::lock_guard<std::mutex> l(mu_);
  if (!embedder_) return;  // nothing loaded: nothing to give back
  embedder_.reset();
  // What the session freed (its weights, when it was made from the model
  // rather than mapped from the kept graph) stays in the C library's heap
  // unless given back.
  ::malloc_trim(0);
}

std::shared_ptr<EmbeddingModel> model_slot() {
  static const std::shared_ptr<EmbeddingModel> slot = std::make_shared<EmbeddingModel>();
  return slot;
}

std::filesystem::path model_cache_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
  return base / ".cache" / "korvel" / "models";
}

// The one way into the model: the lock, the test seam, the first load.
Result<std::vector<Vector>> run_embedding(EmbeddingModel& model, const std::vector<std::string>& texts,
                                          bool by_length) {
  if (texts.empty()) return std::vector<Vector>{};
  if (auto fake = current_fake()) {
    std::lock_guard<std::mutex> l(model.mu_);
    return fake(texts);
  }
  std::lock_guard<std::mutex> l(model.mu_);
  if (!model.embedder_) {
    auto made = model.loader_();
    if (!made) return std::unexpected(made.error());
    if (!*made) return fail("embedding model: the loader gave no model");
    model.embedder_ = std::move(*made);
  }
  return by_length ? model.embedder_->embed_by_length(texts) : model.embedder_->embed(texts);
}

Result<std::vector<Vector>> embed_texts(EmbeddingModel& model, const std::vector<std::string>& texts) {
  return run_embedding(model, texts, false);
}

Result<std::vector<Vector>> embed_texts_by_length(EmbeddingModel& model, const std::vector<std::string>& texts) {
  return run_embedding(model, texts, true);
}

Result<Vector> embed_one(EmbeddingModel& model, std::string_view prefix, std::string_view text) {
  std::string input;
  input.reserve(prefix.size() + text.size());
  input.append(prefix).append(text);
  auto vectors = embed_texts(model, {std::move(input)});
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->size() != 1) return fail("embedding model: expected one vector, got " + std::to_string(vectors->size()));
  return std::move(vectors->front());
}

void set_embedder_for_tests(FakeEmbedder fake) {
  std::lock_guard<std::mutex> l(fake_mu);
  fake_embedder = std::move(fake);
}

Vector hash_embedding(std::string_view text) {
  Vector v(kVectorLength);
  std::uint64_t state = fnv1a(text, 0);
  double sum = 0;
  for (auto& x : v) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;  // a 64-bit LCG step
    x = static_cast<float>(static_cast<std::int64_t>(state >> 11) % 2001 - 1000) / 1000.0f;
    sum += static_cast<double>(x) * x;
  }
  float norm = static_cast<float>(std::sqrt(sum));
  for (auto& x : v) x /= norm + 1e-12f;
  return v;
}

}  // namespace korvel
