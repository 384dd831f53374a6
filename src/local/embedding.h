// The sentence-embedding model (bge-small-en-v1.5, 384 floats per text,
// L2-normalised) and the calls that turn texts into vectors.
//
// The composition root hands the process's one model slot to the store when
// the store is opened; every embedding goes through a slot and its lock.
// Lock order: the model lock is always the innermost lock; callers may hold
// store locks while they embed, and nothing takes another lock while holding
// the model lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local/text_embedder.h"

namespace korvel {

// The instruction the model's publisher prescribes before retrieval queries.
inline constexpr std::string_view kQueryPrefix = "Represent this sentence for searching relevant passages: ";

// Creates the embedder when the slot first needs it. On failure the slot stays
// empty and the next embedding call runs the loader again.
using EmbedderLoader = std::function<Result<std::unique_ptr<TextEmbedder>>()>;

// Names what decides the vectors of the model a loader would load, without
// loading it (see model_identity in onnx_runner.h); none when that cannot be
// known yet (the files are not downloaded).
using ModelIdentity = std::function<std::optional<std::string>()>;

// The model slot: a lock around an optional loaded model. Starts empty; the
// first embedding call loads the model, which then stays until `unload` or
// the end of the object. Thread-safe.
class EmbeddingModel {
 public:
  // A slot that loads the real model from the cache folder, downloading it
  // first when it is not cached (a download that is not a usable model is
  // never cached; a cached model that does not load is removed, so that the
  // next load downloads it again).
  EmbeddingModel();
  // A slot that loads with `loader` instead (tests, benchmarks). Without an
  // `identity` its vectors are never kept anywhere.
  explicit EmbeddingModel(EmbedderLoader loader, ModelIdentity identity = {});
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // True while a model is loaded into the slot.
  bool loaded();

  // Drops the loaded model (nothing when none is), giving its memory back to
  // the system; the next embedding call loads it again. Waits for a running
  // call to end. Takes the model lock.
  void unload();

  // What decides this slot's vectors: equal answers mean bit-identical
  // vectors for the same texts and calls, so vectors computed earlier may be
  // kept under it. None while the test seam replaces the model, or when the
  // identity cannot be known without loading. Never loads the model.
  std::optional<std::string> identity();

 private:
  friend Result<std::vector<Vector>> run_embedding(EmbeddingModel&, const std::vector<std::string>&, bool);
  EmbedderLoader loader_;
  ModelIdentity identity_;
  // Guards `embedder_`, and serialises every model run: held from model
  // creation through the last batch of one call.
  std::mutex mu_;
  std::unique_ptr<TextEmbedder> embedder_;  // guarded by mu_; empty until loaded
};

// The process's one real model slot, created empty on first use; never
// null. Only the composition root reaches it, to hand it to the store it
// opens; everything else embeds with the model of the store or index it holds.
std::shared_ptr<EmbeddingModel> model_slot();

// The folder the model files are cached in: $HOME/.cache/korvel/models, or
// the relative .cache/korvel/models when HOME is not set.
std::filesystem::path model_cache_dir();

// Embeds each text as it stands (no prefix). Returns one vector per text in
// input order. An empty list returns an empty list at once without touching
// the slot. Fails with the loader's error when the model cannot be created
// (the slot then stays empty) or with the runner's error when a run fails.
// Takes the model lock for the whole call.
[[nodiscard]] Result<std::vector<Vector>> embed_texts(EmbeddingModel& model, const std::vector<std::string>& texts);

// As embed_texts, with the texts run sorted by token length (less padding:
// much faster on a mix of short and long texts); answers stay in input
// order. For the file index; where identical vectors for the same list
// matter (the example bank's replay), use embed_texts.
[[nodiscard]] Result<std::vector<Vector>> embed_texts_by_length(EmbeddingModel& model,
                                                                const std::vector<std::string>& texts);

// Embeds prefix + text (plain concatenation) and returns its one vector.
[[nodiscard]] Result<Vector> embed_one(EmbeddingModel& model, std::string_view prefix, std::string_view text);

// A deterministic unit vector of kVectorLength floats derived from a hash of
// the text: equal texts give equal vectors. Handy for fakes.
Vector hash_embedding(std::string_view text);

}  // namespace korvel
