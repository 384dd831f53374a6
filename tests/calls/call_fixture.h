// A store whose example bank and embedder are small and known: a text's
// vector is chosen by its first word, so a test says what kind the centroids
// will pick.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "local/store_fixture.h"

namespace korvel::testing {

// "question ..." scores question, "claim ..." claim, "promise ..." promise,
// "tie ..." the same for all four kinds, "broken ..." fails to embed, and
// anything else scores none.
inline Vector vector_for(const std::string& text) {
  const std::string first = text.substr(0, text.find(' '));
  if (first == "question") return {1, 0, 0, 0};
  if (first == "claim") return {0, 1, 0, 0};
  if (first == "promise") return {0, 0, 1, 0};
  if (first == "tie") return {1, 1, 1, 1};
  return {0, 0, 0, 1};
}

class CallStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    stand_in_.answer_with([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
      std::vector<Vector> out;
      for (const auto& t : texts) {
        if (t.starts_with("broken")) return fail("embedding: the model failed");
        out.push_back(vector_for(t));
      }
      return out;
    });
    auto bank = store_->bank.lock();
    ASSERT_TRUE(bank);
    ExampleBank known;
    known.mean = {0, 0, 0, 0};
    const ExampleKind kinds[] = {ExampleKind::kQuestion, ExampleKind::kClaim, ExampleKind::kPromise,
                                 ExampleKind::kNone};
    for (std::size_t i = 0; i < 4; ++i) {
      Vector axis(4, 0.0f);
      axis[i] = 1.0f;
      known.centroids[{kinds[i], SpeakerFilter::kAny}] = axis;
    }
    // An exact example that the centroids would call a claim.
    add_example(known, "claim is it ready for launch", Speaker::kThem, ExampleKind::kQuestion);
    **bank = std::move(known);
  }

  static void add_example(ExampleBank& bank, const std::string& text, Speaker speaker, ExampleKind kind) {
    bank.examples.push_back({text, speaker, kind});
    bank.vectors.push_back(vector_for(text));
    bank.centred.push_back(vector_for(text));
  }

  void session(const std::string& id, int keep = 1, const std::string& project = "NULL") {
    exec(fmt::format(
        "INSERT INTO sessions (id, started_at, keep, project) VALUES ('{}', '2026-01-01T10:00:00Z', {}, {})", id, keep,
        project));
  }
};

}  // namespace korvel::testing
