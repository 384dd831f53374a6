// An embedding model for tests whose vectors the test decides: a store opened
// with it embeds through the test's own function instead of the real model,
// and the test may change that function as it goes (the seeds of the example
// bank by one, the texts under test by another).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "local/embedding.h"

namespace korvel::testing {

// One vector per text, in order, or an error.
using StandInAnswer = std::function<Result<std::vector<Vector>>(const std::vector<std::string>&)>;

// The hash embedding of each text: equal texts, equal vectors.
inline Result<std::vector<Vector>> hash_vectors(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  for (const auto& t : texts) out.push_back(hash_embedding(t));
  return out;
}

class StandInModel {
 public:
  explicit StandInModel(StandInAnswer answer = hash_vectors) : answer_(std::make_shared<Shared>(std::move(answer))) {}

  // The model to open a store with. It has no identity, so its vectors are
  // never kept in a file for a later start.
  std::shared_ptr<EmbeddingModel> model() const { return model_; }

  // From the next embedding on, the model answers with `answer`.
  void answer_with(StandInAnswer answer) {
    std::lock_guard<std::mutex> l(answer_->mu);
    answer_->answer = std::move(answer);
  }

 private:
  struct Shared {
    explicit Shared(StandInAnswer a) : answer(std::move(a)) {}
    std::mutex mu;
    StandInAnswer answer;  // guarded by mu
  };

  // What the model runs: the answer the test chose last.
  class Embedder : public TextEmbedder {
   public:
    explicit Embedder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override {
      StandInAnswer answer;
      {
        std::lock_guard<std::mutex> l(shared_->mu);
        answer = shared_->answer;
      }
      return answer(texts);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> answer_;
  std::shared_ptr<EmbeddingModel> model_ = std::make_shared<EmbeddingModel>(
      [shared = answer_]() -> Result<std::unique_ptr<TextEmbedder>> { return std::make_unique<Embedder>(shared); });
};

}  // namespace korvel::testing
