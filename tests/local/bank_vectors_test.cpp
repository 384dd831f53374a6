// The example bank's vectors kept beside the store: taken only when they are
// what the current model would compute, bit for bit; anything else is
// computed again.
#include "local/bank_vectors.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "local/bank.h"
#include "local/fixtures/model_fixture.h"
#include "local/onnx_runner.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

// A slot over a fixture model that counts its loads.
struct CountingSlot {
  explicit CountingSlot(const std::filesystem::path& folder)
      : model(
            [this, folder]() -> Result<std::unique_ptr<TextEmbedder>> {
              ++loads;
              return load_onnx_embedder(folder, kRunnerThreads);
            },
            [folder]() -> std::optional<std::string> {
              auto identity = model_identity(folder);
              return identity ? std::optional(*identity) : std::nullopt;
            }) {}
  int loads = 0;
  EmbeddingModel model;
};

Db timeline_with_corrections() {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(
      db->exec("CREATE TABLE examples (id INTEGER PRIMARY KEY, text TEXT NOT NULL, speaker TEXT NOT NULL, "
               "kind TEXT NOT NULL, added_at TEXT NOT NULL)"));
  EXPECT_TRUE(
      db->exec("INSERT INTO examples (text, speaker, kind, added_at) VALUES "
               "('the api is down', 'them', 'claim', '2024-01-01 10:00:00'),"
               "('good morning', 'them', 'question', '2024-01-02 10:00:00')"));
  return std::move(*db);
}

void expect_same_bank(const ExampleBank& a, const ExampleBank& b) {
  EXPECT_EQ(a.examples, b.examples);
  EXPECT_EQ(a.vectors, b.vectors);  // bit for bit: float == on every component
  EXPECT_EQ(a.centred, b.centred);
  EXPECT_EQ(a.mean, b.mean);
  EXPECT_EQ(a.centroids, b.centroids);
}

TEST(KeptBankVectors, AreTheFreshVectorsBitForBitAndSpareTheModel) {
  testing::TempDir dir;
  const auto file = dir / "example-vectors.bin";
  Db db = timeline_with_corrections();
  CountingSlot first(testing::fixture_model("tiny"));
  auto fresh = open_bank(db, first.model, file);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(first.loads, 1);
  ASSERT_TRUE(std::filesystem::exists(file));

  CountingSlot second(testing::fixture_model("tiny"));
  auto kept = open_bank(db, second.model, file);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(second.loads, 0);  // nothing embedded: the model never loaded
  expect_same_bank(*kept, *fresh);

  // A correction added since is embedded alone, and kept from then on.
  ASSERT_TRUE(
      db.exec("INSERT INTO examples (text, speaker, kind, added_at) VALUES "
              "('hello world', 'me', 'promise', '2024-01-03 10:00:00')"));
  auto grown = open_bank(db, second.model, file);
  ASSERT_TRUE(grown);
  EXPECT_EQ(second.loads, 1);
  CountingSlot third(testing::fixture_model("tiny"));
  auto again = open_bank(db, third.model, file);
  ASSERT_TRUE(again);
  EXPECT_EQ(third.loads, 0);
  expect_same_bank(*again, *grown);
  auto alone = embed_one(third.model, "", "hello world");
  ASSERT_TRUE(alone);
  EXPECT_EQ(again->vectors.back(), *alone);
}

// A first start embeds the bank and then drops the model, so that the session
// does not idle with it loaded; the next embedding loads it again and gives
// the very vectors. A model already loaded when the bank opens stays.
TEST(KeptBankVectors, AModelLoadedOnlyForTheBankIsDroppedAgain) {
  testing::TempDir dir;
  Db db = timeline_with_corrections();
  CountingSlot slot(testing::fixture_model("tiny"));
  auto fresh = open_bank(db, slot.model, dir / "example-vectors.bin");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(slot.loads, 1);
  EXPECT_FALSE(slot.model.loaded());

  auto alone = embed_one(slot.model, "", "good morning");  // the last stored correction
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(slot.loads, 2);
  EXPECT_EQ(*alone, fresh->vectors.back());

  auto again = open_bank(db, slot.model, dir / "another-file.bin");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(slot.model.loaded());
  EXPECT_EQ(slot.loads, 2);
  expect_same_bank(*again, *fresh);
}

TEST(KeptBankVectors, AChangedModelOrADamagedFileIsComputedAgain) {
  testing::TempDir dir;
  const auto file = dir / "example-vectors.bin";
  Db db = timeline_with_corrections();
  CountingSlot tiny(testing::fixture_model("tiny"));
  auto fresh = open_bank(db, tiny.model, file);
  ASSERT_TRUE(fresh) << fresh.error().message;

  // Another model: its own vectors, never the kept ones.
  CountingSlot zero(testing::fixture_model("zero"));
  auto other = open_bank(db, zero.model, file);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(zero.loads, 1);
  EXPECT_EQ(other->vectors.front(), Vector(kVectorLength, 0.0f));

  // Back to the first model: the file now names the other one.
  CountingSlot back(testing::fixture_model("tiny"));
  auto rebuilt = open_bank(db, back.model, file);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(back.loads, 1);
  expect_same_bank(*rebuilt, *fresh);

  // Damaged anywhere, cut short, or empty: computed again, never trusted.
  const auto size = std::filesystem::file_size(file);
  for (std::uintmax_t at : {std::uintmax_t{3}, size / 2, size - 1, std::uintmax_t{0}}) {
    if (at == 0) {
      std::filesystem::resize_file(file, size / 3);
    } else {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      char c = 0;
      f.read(&c, 1);
      f.seekp(static_cast<std::streamoff>(at));
      c = static_cast<char>(c ^ 1);
      f.write(&c, 1);
    }
    CountingSlot slot(testing::fixture_model("tiny"));
    auto opened = open_bank(db, slot.model, file);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(slot.loads, 1) << "damaged at byte " << at;
    expect_same_bank(*opened, *fresh);
  }
}

}  // namespace
}  // namespace korvel
