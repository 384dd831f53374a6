#include "local/onnx_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "local/tokenizer.h"

namespace korvel {
namespace {

// One runtime environment for the process, as ONNX Runtime expects.
Ort::Env& runtime_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "korvel");
  return env;
}

std::filesystem::path model_file(const std::filesystem::path& folder) {
  auto nested = folder / "onnx" / "model.onnx";
  return std::filesystem::exists(nested) ? nested : folder / "model.onnx";
}

// A batch as the model takes it: [rows, width] int64 tensors, padded.
struct BatchInputs {
  std::size_t rows = 0, width = 0;
  std::vector<std::int64_t> ids, mask, types;
};

BatchInputs pad_batch(const std::vector<std::vector<std::int64_t>>& tokens, std::int64_t pad) {
  BatchInputs b;
  b.rows = tokens.size();
  for (const auto& t : tokens) b.width = std::max(b.width, t.size());
  b.ids.assign(b.rows * b.width, pad);
  b.mask.assign(b.rows * b.width, 0);
  b.types.assign(b.rows * b.width, 0);
  for (std::size_t r = 0; r < b.rows; ++r) {
    std::copy(tokens[r].begin(), tokens[r].end(), b.ids.begin() + static_cast<std::ptrdiff_t>(r * b.width));
    std::fill_n(b.mask.begin() + static_cast<std::ptrdiff_t>(r * b.width), tokens[r].size(), 1);
  }
  return b;
}

// v / (|v| + 1e-12): an all-zero vector stays zero.
void l2_normalise(Vector& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float denominator = std::sqrt(sum) + 1e-12f;
  for (float& x : v) x /= denominator;
}

class OnnxEmbedder final : public TextEmbedder {
 public:
  OnnxEmbedder(Ort::Session session, WordPieceTokenizer tokenizer)
      : session_(std::move(session)), tokenizer_(std::move(tokenizer)) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session_.GetInputCount(); ++i)
      inputs_.push_back(session_.GetInputNameAllocated(i, allocator).get());
    output_ = session_.GetOutputNameAllocated(0, allocator).get();
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
      std::string name = session_.GetOutputNameAllocated(i, allocator).get();
      if (name == "last_hidden_state") output_ = name;
    }
  }

  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override { return embed_in(texts, false); }

  // Each run is padded to its longest text: with the texts sorted by token
  // count, runs hold texts of about one length and little of each is padding.
  Result<std::vector<Vector>> embed_by_length(const std::vector<std::string>& texts) override {
    return embed_in(texts, true);
  }

 private:
  Result<std::vector<Vector>> embed_in(const std::vector<std::string>& texts, bool by_length) {
    std::vector<std::vector<std::int64_t>> tokens;
    tokens.reserve(texts.size());
    for (const auto& text : texts) tokens.push_back(tokenizer_.encode(text, kMaxTokens));
    std::vector<std::size_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (by_length) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return tokens[a].size() < tokens[b].size(); });
    }
    std::vector<Vector> out(texts.size());
    for (std::size_t first = 0; first < order.size(); first += kBatchSize) {
      std::size_t last = std::min(order.size(), first + kBatchSize);
      std::vector<std::vector<std::int64_t>> batch_tokens;
      for (std::size_t k = first; k < last; ++k) batch_tokens.push_back(std::move(tokens[order[k]]));
      auto batch = run_batch(batch_tokens);
      if (!batch) return std::unexpected(batch.error());
      for (std::size_t k = first; k < last; ++k) out[order[k]] = std::move((*batch)[k - first]);
    }
    return out;
  }

  Result<std::vector<Vector>> run_batch(const std::vector<std::vector<std::int64_t>>& tokens) {
    BatchInputs b = pad_batch(tokens, tokenizer_.pad_id());
    try {
      return run(b);
    } catch (const Ort::Exception& e) {
      return fail(std::string("embedding model: ") + e.what());
    }
  }

  std::vector<Vector> run(BatchInputs& b) {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(b.rows), static_cast<std::int64_t>(b.width)};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const auto& name : inputs_) {
      auto& data = name == "attention_mask" ? b.mask : name == "token_type_ids" ? b.types : b.ids;
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, data.data(), data.size(), shape.data(), 2));
      names.push_back(name.c_str());
    }
    const char* output = output_.c_str();
    auto results = session_.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &output, 1);
    return pool(results.front(), b.rows);
  }

  // CLS pooling: the first token's state of each row, then L2 normalisation.
  static std::vector<Vector> pool(Ort::Value& states, std::size_t rows) {
    auto shape = states.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 3 || static_cast<std::size_t>(shape[0]) != rows)
      throw Ort::Exception("unexpected output shape", ORT_FAIL);
    auto width = static_cast<std::size_t>(shape[1]), hidden = static_cast<std::size_t>(shape[2]);
    const float* data = states.GetTensorData<float>();
    std::vector<Vector> out(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* cls = data + r * width * hidden;
      out[r].assign(cls, cls + hidden);
      l2_normalise(out[r]);
    }
    return out;
  }

  Ort::Session session_;
  WordPieceTokenizer tokenizer_;
  std::vector<std::string> inputs_;
  std::string output_;
};

}  // namespace

void switch_off_runtime_telemetry() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

Status check_onnx_model(const std::filesystem::path& file) {
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(runtime_env(), file.c_str(), options);
    return {};
  } catch (const Ort::Exception& e) {
    return fail(std::string("embedding model: ") + e.what());
  }
}

Result<std::unique_ptr<TextEmbedder>> load_onnx_embedder(const std::filesystem::path& folder, int threads) {
  auto tokenizer = WordPieceTokenizer::load(folder);
  if (!tokenizer) return fail("embedding model", tokenizer.error());
  auto path = model_file(folder);
  if (!std::filesystem::exists(path)) return fail("embedding model: missing " + path.string());
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(runtime_env(), path.c_str(), options);
    return std::make_unique<OnnxEmbedder>(std::move(session), std::move(*tokenizer));
  } catch (const Ort::Exception& e) {
    return fail("embedding model: " + path.string() + ": " + e.what());
  }
}

}  // namespace korvel
