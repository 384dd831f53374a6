// The runtime's optimised graph and its packed weights kept beside the
// model: reused only for the model they were made from, and made again when
// the model changes or either file is damaged; the vectors are the same
// either way.
#include "local/onnx_runner.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "local/file_digest.h"
#include "local/fixtures/model_fixture.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTexts = {"the api is down", "hello world", "data export billing plan team", "中文"};

// The kept files in `folder` ending in `suffix` (".onnx" graphs, ".weights").
std::vector<fs::path> kept_files(const fs::path& folder, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder / "onnx")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("model.kept.") && name.ends_with(suffix)) out.push_back(entry.path());
  }
  return out;
}

// The one weights file kept beside the graph; empty when there is not
// exactly one.
fs::path weights_file(const fs::path& folder) {
  auto all = kept_files(folder, ".weights");
  return all.size() == 1 ? all.front() : fs::path();
}

// The one kept graph; empty when there is not exactly one.
fs::path graph_file(const fs::path& folder) {
  auto all = kept_files(folder, ".onnx");
  return all.size() == 1 ? all.front() : fs::path();
}

// A private copy of a fixture model, so that what is kept beside it is this
// test's alone.
fs::path copy_model(const std::string& kind, const fs::path& to) {
  fs::create_directories(to / "onnx");
  fs::copy_file(testing::fixture_model(kind) / "onnx" / "model.onnx", to / "onnx" / "model.onnx");
  fs::copy_file(testing::fixture_model(kind) / "tokenizer.json", to / "tokenizer.json");
  return to;
}

std::vector<Vector> vectors_of(const fs::path& folder) {
  auto runner = load_onnx_embedder(folder, kRunnerThreads);
  EXPECT_TRUE(runner) << runner.error().message;
  if (!runner) return {};
  auto out = (*runner)->embed(kTexts);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : std::vector<Vector>{};
}

// What the kept graph's key says of the model it was made from (the graph's
// own digest, which follows, is left out).
std::string key_of(const fs::path& folder) {
  auto key = read_file(folder / "onnx" / "model.kept.key");
  return key ? key->substr(0, key->find("\ngraph ") + 1) : std::string("(none)");
}

// True when `file` is mapped into this process.
bool mapped_here(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + file.string())) return true;
  }
  return false;
}

TEST(KeptGraph, IsMadeOnceAndGivesTheSameVectors) {
  testing::TempDir dir;
  const auto folder = copy_model("tiny", dir / "model");
  const auto made = vectors_of(folder);
  const auto graph = graph_file(folder);
  ASSERT_FALSE(graph.empty());
  const auto weights = weights_file(folder);
  ASSERT_FALSE(weights.empty());
  const auto written = fs::last_write_time(graph), weights_written = fs::last_write_time(weights);
  const std::string key = key_of(folder);
  EXPECT_NE(key.find("model sha256 "), std::string::npos) << key;

  // A later load runs from the kept weights, mapped as they are.
  auto runner = load_onnx_embedder(folder, kRunnerThreads);
  ASSERT_TRUE(runner) << runner.error().message;
  EXPECT_TRUE(mapped_here(weights));
  auto reused = (*runner)->embed(kTexts);
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_EQ(*reused, made);
  runner->reset();
  EXPECT_EQ(graph_file(folder), graph);  // taken as it was, not made again
  EXPECT_EQ(fs::last_write_time(graph), written);
  EXPECT_EQ(weights_file(folder), weights);
  EXPECT_EQ(fs::last_write_time(weights), weights_written);
  EXPECT_EQ(key_of(folder), key);
}

TEST(KeptGraph, AChangedModelOrADamagedGraphIsMadeAgain) {
  testing::TempDir dir;
  const auto folder = copy_model("tiny", dir / "model");
  const auto tiny = vectors_of(folder);
  const std::string tiny_key = key_of(folder);

  // The model file replaced by another: its own vectors, a new key.
  fs::copy_file(testing::fixture_model("zero") / "onnx" / "model.onnx", folder / "onnx" / "model.onnx",
                fs::copy_options::overwrite_existing);
  const auto zero = vectors_of(folder);
  ASSERT_EQ(zero.size(), kTexts.size());
  EXPECT_EQ(zero[0], Vector(kVectorLength, 0.0f));
  EXPECT_NE(key_of(folder), tiny_key);

  fs::copy_file(testing::fixture_model("tiny") / "onnx" / "model.onnx", folder / "onnx" / "model.onnx",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(vectors_of(folder), tiny);
  EXPECT_EQ(key_of(folder), tiny_key);

  // The graph or its weights damaged in the middle, cut short, or gone.
  for (const bool in_weights : {false, true}) {
    for (int damage = 0; damage < 3; ++damage) {
      const auto file = in_weights ? weights_file(folder) : graph_file(folder);
      ASSERT_FALSE(file.empty());
      const auto size = fs::file_size(file);
      if (damage == 0) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        f.write("\x7f\x7f\x7f\x7f", 4);
      } else if (damage == 1) {
        fs::resize_file(file, size / 2);
      } else {
        fs::remove(file);
      }
      const std::string what = (in_weights ? "weights, damage " : "graph, damage ") + std::to_string(damage);
      EXPECT_EQ(vectors_of(folder), tiny) << what;
      const auto made = in_weights ? weights_file(folder) : graph_file(folder);  // one of each: the new ones
      ASSERT_FALSE(made.empty()) << what;
      EXPECT_EQ(fs::file_size(made), size) << what;
      EXPECT_EQ(key_of(folder), tiny_key) << what;
    }
  }
}

// Waits until the file's last change is old enough for its digest to be
// kept (see kept_file_sha256).
void wait_until_settled(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec)) +
                       std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  std::this_thread::sleep_until(changed + std::chrono::milliseconds(2100));
}

// The digest kept beside `file`, or "(none)".
std::string kept_digest_of(const fs::path& file) {
  auto kept = read_file(file.string() + ".sha256");
  if (!kept) return "(none)";
  const auto at = kept->find("sha256 ");
  return at == std::string::npos ? "(no digest in " + *kept + ")" : kept->substr(at + 7, 64);
}

std::string wrong_digest() { return std::string(64, 'a'); }

// Puts `digest` in place of the one kept beside `file`, as if an earlier
// process had read it there.
void replace_kept_digest(const fs::path& file, const std::string& digest) {
  const auto kept = file.string() + ".sha256";
  auto text = read_file(kept);
  ASSERT_TRUE(text) << text.error().message;
  const auto at = text->find("sha256 ") + 7;
  testing::write_file(kept, text->substr(0, at) + digest + "\n");
}

// Each model file's digest is kept beside it, so that a later process reads
// neither the model nor the kept graph again to check the graph's key.
TEST(KeptGraph, DigestsAreKeptBesideTheFilesForLaterProcesses) {
  testing::TempDir dir;
  const auto folder = copy_model("tiny", dir / "model");
  const auto model = folder / "onnx" / "model.onnx";
  wait_until_settled(model);
  const auto tiny = vectors_of(folder);
  const auto graph = graph_file(folder);
  auto model_bytes = read_file(model);
  ASSERT_TRUE(model_bytes);
  EXPECT_EQ(kept_digest_of(model), bytes_sha256(*model_bytes));
  EXPECT_EQ(key_of(folder).substr(0, 13 + 64), "model sha256 " + bytes_sha256(*model_bytes));
  const auto weights = weights_file(folder);
  for (const auto& kept : {graph, weights}) {
    EXPECT_EQ(kept_digest_of(kept), "(none)") << kept;  // just written: kept once it has settled
    wait_until_settled(kept);
  }
  EXPECT_EQ(vectors_of(folder), tiny);
  for (const auto& kept : {graph, weights}) {
    auto bytes = read_file(kept);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(kept_digest_of(kept), bytes_sha256(*bytes)) << kept;
  }

  // What is kept is what a later load goes by: the model file is not read.
  replace_kept_digest(model, wrong_digest());
  EXPECT_EQ(vectors_of(folder), tiny);
  EXPECT_EQ(key_of(folder).substr(0, 13 + 64), "model sha256 " + wrong_digest());
  auto identity = model_identity(folder);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_NE(identity->find("model sha256 " + wrong_digest()), std::string::npos) << *identity;
}

// A model replaced behind the kept digest is seen whatever way it came: the
// same size and modification time do not hide it.
TEST(KeptGraph, AModelReplacedBehindItsKeptDigestIsSeen) {
  const auto zero_model = testing::fixture_model("zero") / "onnx" / "model.onnx";
  for (const bool renamed : {false, true}) {
    testing::TempDir dir;
    const auto folder = copy_model("tiny", dir / "model");
    const auto model = folder / "onnx" / "model.onnx";
    wait_until_settled(model);
    ASSERT_FALSE(vectors_of(folder).empty());
    const auto tiny_key = key_of(folder);
    ASSERT_NE(kept_digest_of(model), "(none)");
    ASSERT_EQ(fs::file_size(zero_model), fs::file_size(model)) << "the fixtures differ only in their weights";
    const auto written = fs::last_write_time(model);
    if (renamed) {
      fs::copy_file(zero_model, dir / "incoming");
      fs::last_write_time(dir / "incoming", written);
      fs::rename(dir / "incoming", model);
    } else {
      fs::copy_file(zero_model, model, fs::copy_options::overwrite_existing);
      fs::last_write_time(model, written);
    }
    const auto zero = vectors_of(folder);
    ASSERT_EQ(zero.size(), kTexts.size()) << "renamed " << renamed;
    EXPECT_EQ(zero[0], Vector(kVectorLength, 0.0f)) << "renamed " << renamed;
    EXPECT_NE(key_of(folder), tiny_key) << "renamed " << renamed;
  }
}

}  // namespace
}  // namespace korvel
