#include "local/runner_part/sessions.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/launch_log.h"
#include "local/file_digest.h"
#include "platform/atomic_file.h"

namespace korvel {
namespace {

// What a kept graph is, besides the model and the runtime: a later layout
// names itself anew, so that builds of both keep an entry each.
constexpr const char* kLayout = "layout onnx graph, weights packed in a file of their own\n";
// How long a load waits for another process making the graph before it
// optimises the model for itself without keeping it.
constexpr std::chrono::minutes kMakerPatience{2};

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

}  // namespace

std::string runtime_identity() {
  return std::string("runtime ") + OrtGetApiBase()->GetVersionString() + "\nprocessor" + processor_features() + "\n";
}

// One runtime environment for the process, as ONNX Runtime expects.
Ort::Env& runtime_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "korvel");
  return env;
}

// The key the kept graph must carry: the model it was made from, where, and
// how it is laid out.
Result<std::string> graph_key(const std::filesystem::path& model) {
  auto digest = kept_file_sha256(model);
  if (!digest) return std::unexpected(digest.error());
  return "model sha256 " + *digest + "\n" + runtime_identity() + kLayout;
}

Use use_of(std::size_t texts) { return texts == 1 ? Use::kQuestion : Use::kBatch; }

bool spins(const RunnerOptions& runner, Use use) {
  return runner.spin == Spinning::kAlways || (runner.spin == Spinning::kForQuestions && use == Use::kQuestion);
}

Ort::SessionOptions session_options(const RunnerOptions& runner, Use use) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(runner.threads);
  if (runner.memory == RunMemory::kPerTensor) {
    options.DisableCpuMemArena();
    // A run's memory pattern is one block for all its intermediate tensors,
    // planned per input shape: without it each tensor is freed when its
    // last reader is done, and a run's peak is far lower.
    options.DisableMemPattern();
  }
  options.AddConfigEntry("session.intra_op.allow_spinning", spins(runner, use) ? "1" : "0");
  // A question's threads spin between the steps of its run as the runtime
  // sets them by default: on a calm machine a question took 4.5-5.4 ms so,
  // 9.5-11 ms blocking, and 12-12.8 ms with each spin cut to 200 us or
  // stopped as the run returns.
  return options;
}

namespace {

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

// The entry of the key in `dir` made for `key`; none when there is none.
std::optional<kept_graph::Entry> entry_for(const std::filesystem::path& dir, const std::string& key) {
  for (auto& entry : kept_graph::read_key(dir))
    if (entry.key == key) return std::move(entry);
  return std::nullopt;
}

}  // namespace

// A session of the kept graph of `entry`, when the graph's and the weights'
// bytes are the ones the key was written for; none otherwise. The graph (a
// few kilobytes) is read from its mapping; the runtime maps the weights
// file itself, and runs from its packed weights without packing.
std::optional<Ort::Session> open_kept_graph(const std::filesystem::path& dir, const kept_graph::Entry& entry,
                                            const RunnerOptions& runner, Use use) {
  std::string digest;
  auto mapped = MappedFile::open(dir / entry.graph, digest);
  auto weights_digest = kept_file_sha256(dir / entry.weights);
  if (!mapped || digest != entry.graph_digest || !weights_digest || *weights_digest != entry.weights_digest)
    return std::nullopt;
  try {
    auto options = session_options(runner, use);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    options.AddConfigEntry("session.model_external_initializers_file_folder_path", dir.c_str());
    const auto bytes = mapped->bytes();
    return Ort::Session(runtime_env(), bytes.data(), bytes.size(), options);
  } catch (const Ort::Exception&) {
    return std::nullopt;  // refused (a weights file gone meanwhile): it is made again from the model
  }
}

namespace {

// The model optimised in memory, kept nowhere; the launch log says once
// per process why (the model is then optimised at every start). A model
// the runtime refuses throws, and nothing is said.
Made unkept(const std::filesystem::path& model, const RunnerOptions& runner, Use use, const std::string& why) {
  auto options = session_options(runner, use);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Made made{Ort::Session(runtime_env(), model.c_str(), options), std::nullopt};
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    launch_log("embedding model: the optimised graph cannot be kept in " + model.parent_path().string() + " (" + why +
               "): the model is optimised again at every start");
  return made;
}

// The entries the key keeps beside `made`: the others of the same model
// whose files are still there (another build's), newest first.
std::vector<kept_graph::Entry> entries_beside(const std::filesystem::path& dir, const kept_graph::Entry& made) {
  std::vector<kept_graph::Entry> out{made};
  const std::string model_line = made.key.substr(0, made.key.find('\n') + 1);
  for (auto& entry : kept_graph::read_key(dir)) {
    if (out.size() >= kept_graph::kMaxEntries) break;
    std::error_code ec;
    if (entry.key != made.key && entry.key.starts_with(model_line) && std::filesystem::exists(dir / entry.graph, ec) &&
        std::filesystem::exists(dir / entry.weights, ec))
      out.push_back(std::move(entry));
  }
  return out;
}

// A making's outcome: the model kept, or the reason it is not.
struct Making {
  std::optional<Made> made;
  std::string not_kept;
};

// One making of the graph with its weights, under the maker's lock (see
// make_and_keep).
Making make_once(const std::filesystem::path& model, const std::string& key, const RunnerOptions& runner, Use use) {
  const auto dir = model.parent_path();
  const auto names = kept_graph::new_making_names();
  const auto forget_making = [&] {
    std::error_code ignored;  // nothing names them: the next making removes what is left
    for (const auto& name : {names.graph, names.weights}) {
      std::filesystem::remove(dir / name, ignored);
      std::filesystem::remove(dir / (name + ".sha256"), ignored);
    }
  };
  auto options = session_options(runner, use);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetOptimizedModelFilePath((dir / names.graph).c_str());
  options.AddConfigEntry("session.save_model_format", "ONNX");
  options.AddConfigEntry("session.optimized_model_external_initializers_file_name", names.weights.c_str());
  options.AddConfigEntry("session.save_external_prepacked_constant_initializers", "1");
  std::optional<Ort::Session> session;
  try {
    session.emplace(runtime_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    // The runtime fails the whole load when its save fails.
    forget_making();
    return {std::nullopt, e.what()};
  }
  auto digest = kept_file_sha256(dir / names.graph);
  auto weights_digest = kept_file_sha256(dir / names.weights);
  if (!digest || !weights_digest) {
    forget_making();
    return {std::nullopt, (digest ? weights_digest.error() : digest.error()).message};
  }
  const auto entries = entries_beside(dir, {key, names.graph, *digest, names.weights, *weights_digest});
  if (auto written = replace_file_atomically(dir / kept_graph::kKeyFile, kept_graph::key_text(entries)); !written) {
    forget_making();
    return {std::nullopt, written.error().message};
  }
  kept_graph::remove_unnamed(dir, entries);
  return {Made{std::move(*session), entries.front()}, ""};
}

// Optimises the model and keeps the graph with its packed weights, one
// maker at a time: a load that finds another making waits for it and takes
// its graph. What cannot be kept (a read-only folder, a full disk) is said
// once, nothing of it is left behind, and the model is loaded unkept.
Made make_and_keep(const std::filesystem::path& model, const std::string& key, const RunnerOptions& runner, Use use) {
  const auto dir = model.parent_path();
  auto lock = kept_graph::MakerLock::take(dir, kMakerPatience);
  if (!lock) return unkept(model, runner, use, lock.error().message);
  if (auto entry = entry_for(dir, key)) {  // made by the maker this load waited for
    if (auto session = open_kept_graph(dir, *entry, runner, use)) return {std::move(*session), std::move(entry)};
  }
  kept_graph::remove_unnamed(dir, kept_graph::read_key(dir));  // what makings cut short left
  auto making = make_once(model, key, runner, use);
  if (making.made) return std::move(*making.made);
  return unkept(model, runner, use, making.not_kept);
}

}  // namespace

// The kept graph of `key` when there is one that loads, else the model made
// and kept (see make_and_keep). A model whose digest cannot be read still
// loads; its graph is not kept.
Made load_session(const std::filesystem::path& model, const Result<std::string>& key, const RunnerOptions& runner,
                  Use use) {
  const auto dir = model.parent_path();
  if (!key) return unkept(model, runner, use, key.error().message);
  if (auto entry = entry_for(dir, *key)) {
    if (auto session = open_kept_graph(dir, *entry, runner, use)) {
      // What makers cut short or made before is removed by a later load,
      // when no maker is at work.
      auto entries = kept_graph::read_key(dir);
      if (kept_graph::has_unnamed(dir, entries)) {
        if (auto lock = kept_graph::MakerLock::try_take(dir))
          kept_graph::remove_unnamed(dir, kept_graph::read_key(dir));
      }
      return {std::move(*session), std::move(entry)};
    }
  }
  return make_and_keep(model, *key, runner, use);
}

}  // namespace korvel
