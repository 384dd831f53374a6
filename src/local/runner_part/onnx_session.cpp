// The embedding runner's part that calls ONNX Runtime (OnnxRuntimePart in
// onnx_runtime_part.h): the session, the kept optimised graph and the model runs.
#include "local/onnx_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <onnxruntime_cxx_api.h>

#include "base/file.h"
#include "local/file_digest.h"
#include "local/runner_part/onnx_runtime_part.h"
#include "platform/atomic_file.h"

namespace korvel {
namespace {

// One runtime environment for the process, as ONNX Runtime expects.
Ort::Env& runtime_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "korvel");
  return env;
}

constexpr std::size_t kTrimAfterTokens = 1024;
constexpr const char* kGraphFile = "model.optimised.onnx";
constexpr const char* kGraphKeyFile = "model.optimised.key";
// The graph's weights, among them the ones its kernels read packed, packed
// as they read them: a load maps them instead of packing them again (about
// 85 MB of bge-small written afresh by every start). Each making writes a
// file of its own ("model.optimised.<stamp>.weights"), named in the graph and
// in the key: a process running from an older one keeps it unchanged.
constexpr const char* kWeightsPrefix = "model.optimised.";
constexpr const char* kWeightsSuffix = ".weights";
// The graph as kept before its weights were: nothing reads it any more.
constexpr const char* kOldGraphFile = "model.optimised.ort";

// The runtime's kernels pick their code by instruction set, and a different
// pick may change a vector's last bits.
std::string processor_features() {
  std::string out;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) out += " avx";
  if (__builtin_cpu_supports("avx2")) out += " avx2";
  if (__builtin_cpu_supports("fma")) out += " fma";
  if (__builtin_cpu_supports("avx512f")) out += " avx512f";
  if (__builtin_cpu_supports("avx512bw")) out += " avx512bw";
  if (__builtin_cpu_supports("avx512vnni")) out += " avx512vnni";
  return out;
}

std::string runtime_identity() {
  return std::string("runtime ") + OrtGetApiBase()->GetVersionString() + "\nprocessor" + processor_features() + "\n";
}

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

// The key the kept graph must carry: the model it was made from, and where.
Result<std::string> graph_key(const std::filesystem::path& model) {
  auto digest = kept_file_sha256(model);
  if (!digest) return std::unexpected(digest.error());
  return "model sha256 " + *digest + "\n" + runtime_identity();
}

Ort::SessionOptions session_options(const RunnerOptions& runner) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(runner.threads);
  if (runner.memory == RunMemory::kPerTensor) {
    options.DisableCpuMemArena();
    // A run's memory pattern is one block for all its intermediate tensors,
    // planned per input shape: without it each tensor is freed when its
    // last reader is done, and a run's peak is far lower.
    options.DisableMemPattern();
  }
  if (!runner.spin) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return options;
}

// A file mapped read-only into memory, unmapped when the value goes.
class MappedFile {
 public:
  // The file, and the digest of the very file mapped in `digest`.
  static std::shared_ptr<MappedFile> open(const std::filesystem::path& path, std::string& digest) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* data = MAP_FAILED;
    auto kept = kept_file_sha256(fd, path);
    if (kept && ::fstat(fd, &st) == 0 && st.st_size > 0)
      data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);  // the mapping stays without the descriptor
    if (data == MAP_FAILED) return nullptr;
    digest = *kept;
    return std::shared_ptr<MappedFile>(new MappedFile(data, static_cast<std::size_t>(st.st_size)));
  }
  ~MappedFile() { ::munmap(data_, size_); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

// What the key file holds: the key of the model, then the digests of the
// graph and of its weights file, by name.
std::string kept_key_text(const std::string& key, const std::string& graph_digest, const std::string& weights,
                          const std::string& weights_digest) {
  return key + "graph sha256 " + graph_digest + "\nweights " + weights + " sha256 " + weights_digest + "\n";
}

bool is_weights_name(std::string_view name) {
  return name.size() > std::string_view(kWeightsPrefix).size() + std::string_view(kWeightsSuffix).size() &&
         name.starts_with(kWeightsPrefix) && name.ends_with(kWeightsSuffix) && name.find('/') == std::string_view::npos;
}

// The weights file the kept key names, when the key is this model's and
// the name is one of ours.
std::optional<std::string> named_weights(std::string_view kept_key, const std::string& key) {
  if (!kept_key.starts_with(key)) return std::nullopt;
  const auto at = kept_key.find("\nweights ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + 9, to = kept_key.find(' ', from);
  if (to == std::string_view::npos) return std::nullopt;
  const std::string_view name = kept_key.substr(from, to - from);
  if (!is_weights_name(name)) return std::nullopt;
  return std::string(name);
}

// The kept graph, when its key names this model and the graph's and the
// weights' bytes are the ones the key was written for; none otherwise. The
// graph (a few kilobytes) is read from its mapping; the runtime maps the
// weights file itself, and runs from its packed weights without packing.
std::optional<Ort::Session> open_kept_graph(const std::filesystem::path& dir, const std::string& key,
                                            const RunnerOptions& runner) {
  auto kept_key = read_file(dir / kGraphKeyFile);
  if (!kept_key) return std::nullopt;  // none kept yet
  const auto weights = named_weights(*kept_key, key);
  if (!weights) return std::nullopt;
  std::string digest;
  auto mapped = MappedFile::open(dir / kGraphFile, digest);
  auto weights_digest = kept_file_sha256(dir / *weights);
  if (!mapped || !weights_digest || *kept_key != kept_key_text(key, digest, *weights, *weights_digest))
    return std::nullopt;
  try {
    auto options = session_options(runner);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    options.AddConfigEntry("session.model_external_initializers_file_folder_path", dir.c_str());
    const auto bytes = mapped->bytes();
    return Ort::Session(runtime_env(), bytes.data(), bytes.size(), options);
  } catch (const Ort::Exception&) {
    return std::nullopt;  // refused (a weights file gone meanwhile): it is made again from the model
  }
}

// Removes the weights files in `dir` other than `kept` (none: all of them),
// each with its kept digest, and the graph of the old layout.
void remove_other_weights(const std::filesystem::path& dir, const std::string& kept) {
  std::error_code ec;  // what cannot be removed or listed is left: it only takes room
  std::vector<std::filesystem::path> doomed{dir / kOldGraphFile};
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (is_weights_name(name) && name != kept) doomed.push_back(entry.path());
  }
  for (auto path : doomed) {
    std::filesystem::remove(path, ec);
    path += ".sha256";
    std::filesystem::remove(path, ec);
  }
}

// A name no other making uses: the process and the time.
std::string making_stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::to_string(::getpid()) + "-" + std::to_string(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
}

// Optimises the model and keeps the graph with its weights: the old key goes
// first and the new one is written last, so a graph is never taken without
// its own key.
Ort::Session optimise_and_keep(const std::filesystem::path& model, const std::string& key,
                               const RunnerOptions& runner) {
  const auto dir = model.parent_path();
  const std::string stamp = making_stamp();
  const auto graph_tmp = dir / (std::string(kGraphFile) + ".tmp" + stamp);
  const std::string weights = kWeightsPrefix + stamp + kWeightsSuffix;
  std::error_code ignored;  // a stale key that cannot be removed fails its check next time too
  std::filesystem::remove(dir / kGraphKeyFile, ignored);
  auto options = session_options(runner);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (!key.empty()) {
    options.SetOptimizedModelFilePath(graph_tmp.c_str());
    options.AddConfigEntry("session.save_model_format", "ONNX");
    options.AddConfigEntry("session.optimized_model_external_initializers_file_name", weights.c_str());
    options.AddConfigEntry("session.save_external_prepacked_constant_initializers", "1");
  }
  Ort::Session session(runtime_env(), model.c_str(), options);
  if (key.empty()) return session;
  std::error_code renamed;
  std::filesystem::rename(graph_tmp, dir / kGraphFile, renamed);
  auto digest = renamed ? Result<std::string>(fail(renamed.message())) : kept_file_sha256(dir / kGraphFile);
  auto weights_digest = kept_file_sha256(dir / weights);
  // Not kept (a read-only cache, a full disk): the next load optimises again.
  const bool kept = digest && weights_digest &&
                    replace_file_atomically(dir / kGraphKeyFile, kept_key_text(key, *digest, weights, *weights_digest));
  std::filesystem::remove(graph_tmp, ignored);  // left only when the rename failed
  remove_other_weights(dir, kept ? weights : std::string());
  return session;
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

class OnnxEmbedder final : public TextEmbedder {
 public:
  OnnxEmbedder(Ort::Session session, WordPieceTokenizer tokenizer, const RunnerOptions& options)
      : session_(std::move(session)), tokenizer_(std::move(tokenizer)), options_(options) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session_.GetInputCount(); ++i)
      inputs_.push_back(session_.GetInputNameAllocated(i, allocator).get());
    output_ = session_.GetOutputNameAllocated(0, allocator).get();
    std::size_t output_index = 0;
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
      std::string name = session_.GetOutputNameAllocated(i, allocator).get();
      if (name == "last_hidden_state") {
        output_ = name;
        output_index = i;
      }
    }
    const auto shape = session_.GetOutputTypeInfo(output_index).GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() == 3 && shape[2] > 0) hidden_ = static_cast<std::size_t>(shape[2]);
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
        auto vectors = run_padded(run_tokens, width, to == order.size());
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
  Result<std::vector<Vector>> run_padded(const std::vector<std::vector<std::int64_t>>& tokens, std::size_t width,
                                         bool last) {
    BatchInputs b = pad_batch(tokens, tokenizer_.pad_id(), width);
    try {
      return run(b, last && options_.memory == RunMemory::kArenaPerCall);
    } catch (const Ort::Exception& e) {
      return fail(std::string("embedding model: ") + e.what());
    }
  }

  std::vector<Vector> run(BatchInputs& b, bool shrink_arena) {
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
      auto results = session_.Run(run_options, names.data(), values.data(), values.size(), &output, 1);
      return pool(results.front(), b.rows);
    }
    // The output is written into memory of our own, outside the arena: held
    // in the arena it would keep its block from being given back.
    std::vector<float> states(b.rows * b.width * hidden_);
    const std::array<std::int64_t, 3> states_shape{shape[0], shape[1], static_cast<std::int64_t>(hidden_)};
    Ort::Value result =
        Ort::Value::CreateTensor<float>(memory, states.data(), states.size(), states_shape.data(), states_shape.size());
    session_.Run(run_options, names.data(), values.data(), values.size(), &output, &result, 1);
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

  Ort::Session session_;
  WordPieceTokenizer tokenizer_;
  RunnerOptions options_;
  std::vector<std::string> inputs_;
  std::string output_;
  std::size_t hidden_ = 0;  // the output's last dimension; 0 when the model leaves it open
};

// A model that cannot be digested still loads; its graph is not kept.
Result<std::unique_ptr<TextEmbedder>> load(const std::filesystem::path& model, WordPieceTokenizer tokenizer,
                                           const RunnerOptions& runner) {
  auto key = graph_key(model);
  try {
    auto kept = key ? open_kept_graph(model.parent_path(), *key, runner) : std::nullopt;
    if (!kept) kept = optimise_and_keep(model, key ? *key : std::string(), runner);
    return std::make_unique<OnnxEmbedder>(std::move(*kept), std::move(tokenizer), runner);
  } catch (const Ort::Exception& e) {
    return fail("embedding model: " + model.string() + ": " + e.what());
  }
}

constexpr OnnxRuntimePart kPart{.runtime_identity = runtime_identity, .check_model = check_model, .load = load};

}  // namespace

}  // namespace korvel

const korvel::OnnxRuntimePart* korvel_onnx_runtime_part() { return &korvel::kPart; }
