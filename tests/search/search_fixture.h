// A store in a temporary data folder whose index is filled row by row (roots,
// files, chunks with their full-text rows and vectors), an embedder whose
// vectors the test chooses, and short ways to call the search commands
// through the test's own command table.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_part/commands.h"
#include "base/json.h"
#include "local/embedding.h"
#include "local/index_db.h"
#include "local/store.h"
#include "local/store_fixture.h"
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"

namespace korvel::testing {

// Answers a chosen vector for each exact text (the query prefix included),
// a zero vector for any other; records what it was asked; can be told to fail.
class ScriptedEmbedder : public TextEmbedder {
 public:
  struct Script {
    std::mutex mu;
    std::map<std::string, Vector> vectors;  // guarded by mu
    std::vector<std::string> asked;         // guarded by mu
    std::optional<std::string> failure;     // guarded by mu
  };
  explicit ScriptedEmbedder(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override {
    std::lock_guard<std::mutex> l(script_->mu);
    if (script_->failure) return fail(*script_->failure);
    std::vector<Vector> out;
    for (const auto& text : texts) {
      script_->asked.push_back(text);
      auto it = script_->vectors.find(text);
      out.push_back(it != script_->vectors.end() ? it->second : Vector(kVectorLength, 0.0f));
    }
    return out;
  }

 private:
  std::shared_ptr<Script> script_;
};

// A unit vector along axis `axis`, scaled by `weight`.
inline Vector axis_vector(std::size_t axis, float weight = 1.0f) {
  Vector v(kVectorLength, 0.0f);
  v[axis] = weight;
  return v;
}

class SearchTest : public StoreTest {
 protected:
  // Calls a command through the test's command table: the answer, or
  // "error: <text>" as a JSON string.
  Json call_command(const std::string& name, Json args) {
    auto answer = commands().call(name, std::move(args)).get();
    return answer ? *answer : Json("error: " + answer.error().message);
  }

  void SetUp() override {
    StoreTest::SetUp();
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    (*index)->model = std::make_shared<EmbeddingModel>([script = script_]() -> Result<std::unique_ptr<TextEmbedder>> {
      return std::unique_ptr<TextEmbedder>(new ScriptedEmbedder(script));
    });
    set_pdf_helper_for_tests(std::filesystem::path(KORVEL_BIN_DIR) / "korvel-pdf-text");
  }
  void TearDown() override {
    set_pdf_helper_for_tests({});
    StoreTest::TearDown();
  }

  // Runs SQL on the index under its lock; fails the test on error.
  void index_exec(const std::string& sql) {
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    auto st = (*index)->db.exec(sql);
    ASSERT_TRUE(st) << st.error().message << " in " << sql;
  }

  void add_root(const std::filesystem::path& root) {
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    ASSERT_TRUE(
        (*index)->db.execute("INSERT OR IGNORE INTO roots (path, source_kind) VALUES (?1, 'local')", root.string()));
  }

  // A files row for `path` under `root` (kept when it exists); its id.
  std::int64_t add_file(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto index = store_->index.lock();
    EXPECT_TRUE(index);
    auto& db = (*index)->db;
    EXPECT_TRUE(db.execute("INSERT OR IGNORE INTO files (path, root, hash) VALUES (?1, ?2, 'h')", path.string(),
                           root.string()));
    auto stmt = db.prepare("SELECT id FROM files WHERE path = ?1");
    stmt->bind(1, path.string());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->int64(0);
  }

  // A chunk of `path` with its full-text row and, when given, its vector
  // (stored quantised, as the indexer stores it); the vectors are reloaded.
  // Returns the chunk's rowid.
  std::int64_t add_chunk(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::optional<std::uint32_t> line_start, std::optional<std::uint32_t> line_end,
                         const std::string& text, const std::optional<Vector>& vector = std::nullopt) {
    std::int64_t file = add_file(root, path);
    auto index = store_->index.lock();
    EXPECT_TRUE(index);
    auto& db = (*index)->db;
    auto blob = vector ? quantise_vector(*vector) : std::vector<std::uint8_t>{};
    auto stmt = db.prepare("INSERT INTO chunks (file, ord, line_start, line_end, vec) VALUES (?1, 0, ?2, ?3, ?4)");
    stmt->bind(1, file);
    stmt->bind(2, line_start ? std::optional<std::int64_t>(*line_start) : std::nullopt);
    stmt->bind(3, line_end ? std::optional<std::int64_t>(*line_end) : std::nullopt);
    stmt->bind_blob(4, blob.data(), blob.size());
    EXPECT_TRUE(stmt->run());
    std::int64_t rowid = db.last_insert_rowid();
    EXPECT_TRUE(db.execute("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)", rowid, text));
    EXPECT_TRUE(load_vectors(**index));
    return rowid;
  }

  // The vector the store keeps for a chunk, as loaded (quantised and back).
  Vector loaded_vector(std::int64_t chunk) {
    auto index = store_->index.lock();
    const ChunkVectorTable& table = (*index)->vectors;
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table.chunk(i) == chunk) return table[i].vector;
    return {};
  }

  void script_query(const std::string& query, Vector vector) {
    std::lock_guard<std::mutex> l(script_->mu);
    script_->vectors[std::string(kQueryPrefix) + query] = std::move(vector);
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(script_->mu);
    return script_->asked;
  }
  void fail_embedding(std::string why) {
    std::lock_guard<std::mutex> l(script_->mu);
    script_->failure = std::move(why);
  }

  std::shared_ptr<ScriptedEmbedder::Script> script_ = std::make_shared<ScriptedEmbedder::Script>();
};

// The values of one key of every object of an array, as text.
inline std::vector<std::string> values_of(const Json& array, const std::string& key) {
  std::vector<std::string> out;
  if (!array.is_array()) return {"not an array: " + dump_json(array)};
  for (const auto& item : array) {
    const Json& v = item.contains(key) ? item.at(key) : Json("<absent>");
    out.push_back(v.is_string() ? v.get<std::string>() : dump_json(v));
  }
  return out;
}

}  // namespace korvel::testing
