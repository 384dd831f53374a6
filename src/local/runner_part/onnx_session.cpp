// The embedding runner's part that calls ONNX Runtime (OnnxRuntimePart in
// onnx_runtime_part.h): the model runs, on the sessions of sessions.h.
#include "local/onnx_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <malloc.h>

#include <onnxruntime_cxx_api.h>

#include "local/runner_part/onnx_runtime_part.h"
#include "local/runner_part/sessions.h"

namespace korvel {
namespace {

constexpr std::size_t kTrimAfterTokens = 1024;

Status check_model(const std::filesystem::path& file) {
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(runtime_env(), file.c_str(), options);
    return {};
  } catch (const Ort::Exception& e) {
    return fail(std::string("embedding model: ") + e.what());
  }
}

// A run as the model takes it: [rows, width] int64 tensors, padded.
struct BatchInputs {
  std::size_t rows = 0, width = 0;
  std::vector<std::int64_t> ids, mask, types;
};

// `width` is the batch's: a run of some of its rows is padded as the whole
// batch would be, because the padded width changes a vector's last bits (the
// runtime's sums over a row are split differently).
BatchInputs pad_batch(const std::vector<std::vector<std::int64_t>>& tokens, std::int64_t pad, std::size_t width) {
  BatchInputs b;
  b.rows = tokens.size();
  b.width = width;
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

// Runs a question on a session whose threads spin and a batch on one whose
// threads block (see Spinning): two sessions of one kept graph, which share
// its mapped weights; the second is opened when first needed. A model not
// kept has only the session it was loaded with, which serves both.
class OnnxEmbedder final : public TextEmbedder {
 public:
  OnnxEmbedder(Made made, std::filesystem::path dir, Use use, WordPieceTokenizer tokenizer,
               const RunnerOptions& options)
      : dir_(std::move(dir)), kept_(std::move(made.kept)), tokenizer_(std::move(tokenizer)), options_(options) {
    Ort::Session& session = sessions_[static_cast<int>(use)].emplace(std::move(made.session));
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      inputs_.push_back(session.GetInputNameAllocated(i, allocator).get());
    output_ = session.GetOutputNameAllocated(0, allocator).get();
    std::size_t output_index = 0;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
      std::string name = session.GetOutputNameAllocated(i, allocator).get();
      if (name == "last_hidden_state") {
        output_ = name;
        output_index = i;
      }
    }
    const auto shape = session.GetOutputTypeInfo(output_index).GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() == 3 && shape[2] > 0) hidden_ = static_cast<std::size_t>(shape[2]);
  }

  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override { return embed_in(texts, false); }

  // Each run is padded to its longest text: with the texts sorted by token
  // count, runs hold texts of about one length and little of each is padding.
  Result<std::vector<Vector>> embed_by_length(const std::vector<std::string>& texts) override {
    return embed_in(texts, true);
  }

 private:
  // The session for `use`: its own when the two uses differ and the graph
  // is kept, else the one loaded.
  Ort::Session& session_for(Use use) {
    auto& wanted = sessions_[static_cast<int>(use)];
    if (wanted) return *wanted;
    const Use other = use == Use::kQuestion ? Use::kBatch : Use::kQuestion;
    if (kept_ && spins(options_, use) != spins(options_, other)) {
      wanted = open_kept_graph(dir_, *kept_, options_, use);
      if (wanted) return *wanted;
      kept_.reset();  // its files are gone: the loaded session serves both from now on
    }
    return *sessions_[static_cast<int>(other)];
  }

  Result<std::vector<Vector>> embed_in(const std::vector<std::string>& texts, bool by_length) {
    Ort::Session& session = session_for(use_of(texts.size()));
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
    std::size_t padded_tokens = 0;
    for (std::size_t first = 0; first < order.size(); first += kBatchSize) {
      std::size_t last = std::min(order.size(), first + kBatchSize);
      std::size_t width = 0;
      for (std::size_t k = first; k < last; ++k) width = std::max(width, tokens[order[k]].size());
      const std::size_t rows = std::max<std::size_t>(1, options_.run_tokens / std::max<std::size_t>(1, width));
      for (std::size_t from = first; from < last; from += rows) {
        std::size_t to = std::min(last, from + rows);
        std::vector<std::vector<std::int64_t>> run_tokens;
        for (std::size_t k = from; k < to; ++k) run_tokens.push_back(std::move(tokens[order[k]]));
        auto vectors = run_padded(session, run_tokens, width, to == order.size());
        if (!vectors) return std::unexpected(vectors.error());
        for (std::size_t k = from; k < to; ++k) out[order[k]] = std::move((*vectors)[k - from]);
        padded_tokens += (to - from) * width;
      }
    }
    // What the runs freed stays in the C library's heap, which keeps it for
    // the process's life unless told; a short query is not worth the walk.
    if (padded_tokens >= kTrimAfterTokens) ::malloc_trim(0);
    return out;
  }

  // `last`: the call's last run, after which the arena is given back when
  // the runner keeps it only per call.
  Result<std::vector<Vector>> run_padded(Ort::Session& session, const std::vector<std::vector<std::int64_t>>& tokens,
                                         std::size_t width, bool last) {
    BatchInputs b = pad_batch(tokens, tokenizer_.pad_id(), width);
    try {
      return run(session, b, last && options_.memory == RunMemory::kArenaPerCall);
    } catch (const Ort::Exception& e) {
      return fail(std::string("embedding model: ") + e.what());
    }
  }

  std::vector<Vector> run(Ort::Session& session, BatchInputs& b, bool shrink_arena) {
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
    Ort::RunOptions run_options;
    // Frees the arena's unused memory as the run ends; the blocks of the next
    // call are mapped afresh, once per call instead of once per tensor.
    if (shrink_arena) run_options.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
    if (hidden_ == 0) {  // a model that does not name its width: the runtime sizes the output
      auto results = session.Run(run_options, names.data(), values.data(), values.size(), &output, 1);
      return pool(results.front(), b.rows);
    }
    // The output is written into memory of our own, outside the arena: held
    // in the arena it would keep its block from being given back.
    std::vector<float> states(b.rows * b.width * hidden_);
    const std::array<std::int64_t, 3> states_shape{shape[0], shape[1], static_cast<std::int64_t>(hidden_)};
    Ort::Value result =
        Ort::Value::CreateTensor<float>(memory, states.data(), states.size(), states_shape.data(), states_shape.size());
    session.Run(run_options, names.data(), values.data(), values.size(), &output, &result, 1);
    return pool(result, b.rows);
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

  std::filesystem::path dir_;
  std::optional<kept_graph::Entry> kept_;                // the kept graph the sessions come from, when kept
  std::array<std::optional<Ort::Session>, 2> sessions_;  // by Use; at least one
  WordPieceTokenizer tokenizer_;
  RunnerOptions options_;
  std::vector<std::string> inputs_;
  std::string output_;
  std::size_t hidden_ = 0;  // the output's last dimension; 0 when the model leaves it open
};

// The first session is a question's: a cold `korvel tool search` opens no
// other.
Result<std::unique_ptr<TextEmbedder>> load(const std::filesystem::path& model, WordPieceTokenizer tokenizer,
                                           const RunnerOptions& runner) {
  try {
    auto made = load_session(model, graph_key(model), runner, Use::kQuestion);
    return std::make_unique<OnnxEmbedder>(std::move(made), model.parent_path(), Use::kQuestion, std::move(tokenizer),
                                          runner);
  } catch (const Ort::Exception& e) {
    return fail("embedding model: " + model.string() + ": " + e.what());
  }
}

constexpr OnnxRuntimePart kPart{.runtime_identity = runtime_identity, .check_model = check_model, .load = load};

}  // namespace

}  // namespace korvel

const korvel::OnnxRuntimePart* korvel_onnx_runtime_part() { return &korvel::kPart; }
