// The runtime's optimised graph kept beside the model: reused only for the
// model it was made from, and made again when the model changes or the
// graph is damaged; the vectors are the same either way.
#include "local/onnx_runner.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "local/fixtures/model_fixture.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTexts = {"the api is down", "hello world", "data export billing plan team", "中文"};

// A private copy of a fixture model, so that what is kept beside it is this
// test's alone.
fs::path copy_model(const std::string& kind, const fs::path& to) {
  fs::copy(testing::fixture_model(kind), to, fs::copy_options::recursive);
  fs::remove(to / "onnx" / "model.optimised.ort");
  fs::remove(to / "onnx" / "model.optimised.key");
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
  auto key = read_file(folder / "onnx" / "model.optimised.key");
  return key ? key->substr(0, key->find("graph sha256 ")) : std::string("(none)");
}

TEST(KeptGraph, IsMadeOnceAndGivesTheSameVectors) {
  testing::TempDir dir;
  const auto folder = copy_model("tiny", dir / "model");
  const auto graph = folder / "onnx" / "model.optimised.ort";
  const auto made = vectors_of(folder);
  ASSERT_TRUE(fs::exists(graph));
  const auto written = fs::last_write_time(graph);
  const std::string key = key_of(folder);
  EXPECT_NE(key.find("model sha256 "), std::string::npos) << key;

  const auto reused = vectors_of(folder);
  EXPECT_EQ(fs::last_write_time(graph), written);  // taken as it was, not made again
  EXPECT_EQ(key_of(folder), key);
  EXPECT_EQ(reused, made);
}

TEST(KeptGraph, AChangedModelOrADamagedGraphIsMadeAgain) {
  testing::TempDir dir;
  const auto folder = copy_model("tiny", dir / "model");
  const auto graph = folder / "onnx" / "model.optimised.ort";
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

  // A graph damaged in the middle, cut short, or gone.
  const auto size = fs::file_size(graph);
  for (int damage = 0; damage < 3; ++damage) {
    if (damage == 0) {
      std::fstream f(graph, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      f.write("\x7f\x7f\x7f\x7f", 4);
    } else if (damage == 1) {
      fs::resize_file(graph, size / 2);
    } else {
      fs::remove(graph);
    }
    EXPECT_EQ(vectors_of(folder), tiny) << "damage " << damage;
    EXPECT_EQ(fs::file_size(graph), size) << "damage " << damage;
    EXPECT_EQ(key_of(folder), tiny_key) << "damage " << damage;
  }
}

}  // namespace
}  // namespace korvel
