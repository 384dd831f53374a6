#include "local/embedding.h"
#include "local/embedding_test_hooks.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "local/fixtures/model_fixture.h"
#include "local/onnx_runner.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

float length(const Vector& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

float max_difference(const Vector& a, const Vector& b) {
  float m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// A slot over the fixture model, with a count of loads.
struct FixtureSlot {
  explicit FixtureSlot(const std::string& kind = "tiny")
      : model([this, kind]() -> Result<std::unique_ptr<TextEmbedder>> {
          ++loads;
          return load_onnx_embedder(testing::fixture_model(kind), kRunnerThreads);
        }) {}
  int loads = 0;
  EmbeddingModel model;
};

std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word + " ";
  return out;
}

TEST(Embedding, VectorsAreUnitLengthAndDoNotDependOnTheirBatch) {
  FixtureSlot slot;
  std::vector<std::string> texts = {"the api is down", "hello world", repeated("data export", 40), "中文"};
  auto together = embed_texts(slot.model, texts);
  ASSERT_TRUE(together) << together.error().message;
  ASSERT_EQ(together->size(), texts.size());
  for (const auto& v : *together) {
    ASSERT_EQ(v.size(), kVectorLength);
    EXPECT_NEAR(length(v), 1.0f, 1e-5f);
  }
  // Padding to the longest text of a batch must not change a vector.
  auto alone = embed_one(slot.model, "", texts[0]);
  ASSERT_TRUE(alone);
  EXPECT_LT(max_difference(*alone, (*together)[0]), 1e-5f);  // equal up to float rounding, not bit for bit
  EXPECT_GT(max_difference((*together)[0], (*together)[1]), 1e-3f);
  EXPECT_EQ(slot.loads, 1);  // loaded once, kept
}

TEST(Embedding, PrefixIsPlainConcatenation) {
  FixtureSlot slot;
  auto prefixed = embed_one(slot.model, "the api ", "is down");
  auto whole = embed_one(slot.model, "", "the api is down");
  ASSERT_TRUE(prefixed && whole);
  EXPECT_EQ(*prefixed, *whole);
  EXPECT_EQ(kQueryPrefix.size(), 57u);
  EXPECT_EQ(kQueryPrefix.back(), ' ');
}

TEST(Embedding, InputIsCutAt256Tokens) {
  FixtureSlot slot;
  // [CLS] + 254 word tokens + [SEP]: whatever follows is cut.
  std::string head = repeated("api", 254);
  auto a = embed_texts(slot.model, {head + "hello world", head + "data export gateway"});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], (*a)[1]);
  auto shorter = embed_texts(slot.model, {repeated("api", 253) + "hello", repeated("api", 253) + "world"});
  ASSERT_TRUE(shorter);
  EXPECT_NE((*shorter)[0], (*shorter)[1]);
}

TEST(Embedding, RunsLongListsInBatchesInOrder) {
  FixtureSlot slot;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(i % 2 ? "hello world" : "the api is down " + repeated("x", i % 7));
  auto all = embed_texts(slot.model, texts);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 300u);
  for (int i : {0, 1, 255, 256, 299}) {
    auto one = embed_one(slot.model, "", texts[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(one);
    EXPECT_LT(max_difference(*one, (*all)[static_cast<std::size_t>(i)]), 1e-5f) << "text " << i;
  }
}

// A batch of 256 texts is run a few rows at a time, each run padded to the
// batch's width, so that the working memory of a run stays small: every
// vector is the very same as when the whole batch ran at once, wherever the
// runtime keeps a run's tensors (an arena kept, given back after each call,
// or none) and whether its threads spin.
TEST(Embedding, RunsCappedByTokensGiveTheVeryVectorsOfWholeBatches) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(repeated(i % 3 ? "api" : "hello world", (i * 37) % 50));
  auto vectors = [&](RunnerOptions options, bool by_length) {
    auto runner = load_onnx_embedder(testing::fixture_model("tiny"), options);
    EXPECT_TRUE(runner) << runner.error().message;
    auto out = by_length ? (*runner)->embed_by_length(texts) : (*runner)->embed(texts);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : std::vector<Vector>{};
  };
  struct Case {
    std::size_t cap;
    RunMemory memory;
    Spinning spin;
  } cases[] = {{kRunTokens, RunMemory::kPerTensor, Spinning::kAlways},
               {kRunTokens, RunMemory::kArena, Spinning::kAlways},
               {kRunTokens, RunMemory::kArenaPerCall, Spinning::kAlways},
               {kRunTokens, RunMemory::kArenaPerCall, Spinning::kNever},
               {kRunTokens, RunMemory::kArenaPerCall, Spinning::kForQuestions},
               {700, RunMemory::kPerTensor, Spinning::kAlways},
               {700, RunMemory::kArenaPerCall, Spinning::kAlways}};
  for (bool by_length : {false, true}) {
    const auto whole = vectors({.run_tokens = 256 * 256, .memory = RunMemory::kArena}, by_length);
    ASSERT_EQ(whole.size(), texts.size());
    for (const auto& c : cases) {
      const auto capped = vectors({.run_tokens = c.cap, .memory = c.memory, .spin = c.spin}, by_length);
      ASSERT_EQ(capped.size(), whole.size());
      for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(capped[i], whole[i]) << "text " << i << ", cap " << c.cap << ", memory " << static_cast<int>(c.memory)
                                       << ", spin " << static_cast<int>(c.spin);
    }
  }
}

// The runtime's own telemetry client stays off: it would write a device id
// under the home folder and send events to an outside host.
TEST(Embedding, LoadingAModelWritesNothingUnderHome) {
  const auto& folder = testing::fixture_model("tiny");
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  auto runner = load_onnx_embedder(folder, 1);
  ASSERT_TRUE(runner) << runner.error().message;
  ASSERT_TRUE((*runner)->embed({"the api is down"}));
  EXPECT_FALSE(std::filesystem::exists(home / ".cache" / "Microsoft"));
}

// The file index runs a call's texts sorted by length (less padding); the
// answers stay in input order and equal each text's own vector up to float
// rounding, across several runs of 256.
TEST(Embedding, ByLengthAnswersInInputOrder) {
  FixtureSlot slot;
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) texts.push_back(repeated(i % 3 ? "api" : "hello world", (i * 37) % 90));
  auto sorted = embed_texts_by_length(slot.model, texts);
  auto in_order = embed_texts(slot.model, texts);
  ASSERT_TRUE(sorted && in_order);
  ASSERT_EQ(sorted->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); i += 37) {
    auto one = embed_one(slot.model, "", texts[i]);
    ASSERT_TRUE(one);
    EXPECT_LT(max_difference(*one, (*sorted)[i]), 1e-5f) << "text " << i;
    EXPECT_LT(max_difference(*one, (*in_order)[i]), 1e-5f) << "text " << i;
  }
  // The in-order call gives the very same vectors every time.
  EXPECT_EQ(*embed_texts(slot.model, texts), *in_order);
}

TEST(Embedding, AllZeroOutputStaysZero) {
  FixtureSlot slot("zero");
  auto v = embed_one(slot.model, "", "the api is down");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->size(), kVectorLength);
  EXPECT_EQ(*v, Vector(kVectorLength, 0.0f));
}

TEST(Embedding, EmptyListNeverCreatesTheModel) {
  int loads = 0;
  EmbeddingModel model([&]() -> Result<std::unique_ptr<TextEmbedder>> {
    ++loads;
    return fail("no network");
  });
  auto none = embed_texts(model, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(model.loaded());
}

TEST(Embedding, FailedCreationIsRetriedByTheNextCall) {
  bool reachable = false;
  int loads = 0;
  EmbeddingModel model([&]() -> Result<std::unique_ptr<TextEmbedder>> {
    ++loads;
    if (!reachable) return fail("model download: no network");
    return load_onnx_embedder(testing::fixture_model("tiny"), 1);
  });
  auto first = embed_one(model, "", "hello");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "model download: no network");
  EXPECT_FALSE(model.loaded());
  reachable = true;
  EXPECT_TRUE(embed_one(model, "", "hello"));
  EXPECT_TRUE(embed_one(model, "", "world"));
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(model.loaded());
}

TEST(Embedding, LoadingFailsWithAReadableError) {
  testing::TempDir dir;
  auto missing = load_onnx_embedder(dir.path(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("embedding model: tokenizer: ", 0), 0u) << missing.error().message;
  std::filesystem::copy(testing::fixture_model("tiny") / "tokenizer.json", dir / "tokenizer.json");
  testing::write_file(dir / "onnx" / "model.onnx", "not a model");
  auto damaged = load_onnx_embedder(dir.path(), 1);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message.rfind("embedding model: ", 0), 0u);
}

TEST(Embedding, FakeEmbedderReplacesEveryRunUntilCleared) {
  std::vector<std::string> seen;
  set_embedder_for_tests([&](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    seen = texts;
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  });
  EmbeddingModel unusable([]() -> Result<std::unique_ptr<TextEmbedder>> { return fail("no model"); });
  auto v = embed_one(unusable, kQueryPrefix, "billing");
  set_embedder_for_tests(nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(seen, std::vector<std::string>{std::string(kQueryPrefix) + "billing"});
  EXPECT_EQ(*v, hash_embedding(std::string(kQueryPrefix) + "billing"));
  EXPECT_NEAR(length(*v), 1.0f, 1e-5f);
  EXPECT_NE(hash_embedding("a"), hash_embedding("b"));
  EXPECT_FALSE(embed_one(unusable, "", "billing"));  // the real path again
}

TEST(Embedding, CacheFolderFollowsHome) {
  {
    testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(model_cache_dir(), std::filesystem::path("/home/someone/.cache/korvel/models"));
  }
  testing::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(model_cache_dir(), std::filesystem::path(".cache/korvel/models"));
}

TEST(Embedding, ProcessSlotIsOneObject) {
  EXPECT_EQ(model_slot().get(), model_slot().get());
  EXPECT_NE(model_slot(), nullptr);
}

}  // namespace
}  // namespace korvel
