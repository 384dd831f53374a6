#include "local/embedding.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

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

Result<std::unique_ptr<TextEmbedder>> load_default_model() {
  auto folder = ensure_model_files(model_cache_dir());
  if (!folder) return std::unexpected(folder.error());
  auto runner = load_onnx_embedder(*folder, kRunnerThreads);
  if (!runner) return std::unexpected(runner.error());
  return std::move(*runner);
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

EmbeddingModel::EmbeddingModel() : loader_(load_default_model) {}

EmbeddingModel::EmbeddingModel(EmbedderLoader loader) : loader_(std::move(loader)) {}

bool EmbeddingModel::loaded() {
  std::lock_guard<std::mutex> l(mu_);
  return embedder_ != nullptr;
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

Result<std::vector<Vector>> embed_texts(EmbeddingModel& model, const std::vector<std::string>& texts) {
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
  return model.embedder_->embed(texts);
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
