// The native dependencies built from pinned sources work as the code relies on.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <sqlite3.h>
#include <tree_sitter/api.h>

#include <array>
#include <string>

#include "base/process.h"
#include "base/sqlite.h"
#include "sources/grammars.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

// A contentless FTS5 table keeps the index but not the text, and `contentless_delete=1` is what
// lets it accept a plain DELETE. Both rows contain `alpha`, so finding only row 2 shows that the
// deleted row has left the index.
TEST(Deps, ContentlessFtsAnswersMatchAfterDelete) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(text, content='', contentless_delete=1)"));
  ASSERT_TRUE(db->execute("INSERT INTO t (rowid, text) VALUES (?1, ?2)", 1, "alpha beta"));
  ASSERT_TRUE(db->execute("INSERT INTO t (rowid, text) VALUES (?1, ?2)", 2, "alpha gamma"));
  ASSERT_TRUE(db->execute("DELETE FROM t WHERE rowid = ?1", 1));
  auto stmt = db->prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank");
  ASSERT_TRUE(stmt);
  stmt->bind(1, "alpha");
  // Comparing with `true` and `false`, not just testing the result, tells a row, the end of the
  // rows and an error apart.
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->int64(0), 2);
  EXPECT_EQ(stmt->step(), false);
}

TEST(Deps, SqliteSymbolsAreNotExported) {
  // Our SQLite must never interpose the system library that GUI libraries load.
  auto nm = run_process({"nm", "-D", "--defined-only", std::string(KORVEL_BIN_DIR) + "/korvel"});
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->out.find("sqlite3_"), std::string::npos);
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so this asks for at
  // least 3.43.0, the first with `contentless_delete`.
  EXPECT_GE(sqlite3_libversion_number(), 3043000);
}

// Builds the model with a Python script at run time, then runs it through the C++ API. The
// expected values fit y = 2x + 1: 0 gives 1, 1.5 gives 4 and -2 gives -3.
TEST(Deps, OnnxRuntimeRunsATinyModel) {
  testing::TempDir dir;
  auto model = dir / "tiny.onnx";
  auto made = run_process(
      {"/usr/bin/python3", std::string(KORVEL_TEST_SOURCE_DIR) + "/deps/make_tiny_model.py", model.string()});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, model.c_str(), options);
  std::array<float, 3> x = {0.0f, 1.5f, -2.0f};
  std::array<int64_t, 1> shape = {3};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor uses the memory of `x` without copying it, so `x` must live until `Run` has
  // returned.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  // These names must match the input and output names inside the model.
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  const float* y = out[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(y[0], 1.0f);
  EXPECT_FLOAT_EQ(y[1], 4.0f);
  EXPECT_FLOAT_EQ(y[2], -3.0f);
}

// One grammar to try. `source` must be free of syntax errors, since the test also rejects a tree
// with error nodes.
struct GrammarCase {
  const char* name;
  const TSLanguage* (*language)();
  const char* source;
  const char* expected_kind;  // a node kind the parse must contain
};

// Searches depth first, starting with the node itself, and stops at the first match. It recurses
// once per tree level, which suits the one-line sources used here.
bool contains_kind(TSNode node, const std::string& kind) {
  if (kind == ts_node_type(node)) return true;
  for (uint32_t i = 0; i < ts_node_child_count(node); ++i) {
    if (contains_kind(ts_node_child(node, i), kind)) return true;
  }
  return false;
}

TEST(Deps, TreeSitterParsesEachLanguage) {
  const GrammarCase cases[] = {
      {"go", tree_sitter_go, "package main\nfunc add(a, b int) int { return a + b }\n", "function_declaration"},
      {"rust", tree_sitter_rust, "fn add(a: i32, b: i32) -> i32 { a + b }\n", "function_item"},
      {"python", tree_sitter_python, "def add(a, b):\n    return a + b\n", "function_definition"},
      {"javascript", tree_sitter_javascript, "function add(a, b) { return a + b; }\n", "function_declaration"},
      {"typescript", tree_sitter_typescript, "function add(a: number, b: number): number { return a + b; }\n",
       "function_declaration"},
      {"tsx", tree_sitter_tsx, "const App = () => <div className=\"x\">hi</div>;\n", "jsx_element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSParser* parser = ts_parser_new();
    // Setting the language fails when the grammar was generated for an ABI version the library
    // does not support, so a mismatched pair of pinned sources shows up here.
    ASSERT_TRUE(ts_parser_set_language(parser, c.language()));
    TSTree* tree = ts_parser_parse_string(parser, nullptr, c.source, static_cast<uint32_t>(std::strlen(c.source)));
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree);
    // tree-sitter recovers from syntax errors and still returns a tree, so a non-null tree alone
    // does not prove that the grammar understood the source.
    EXPECT_FALSE(ts_node_has_error(root));
    EXPECT_TRUE(contains_kind(root, c.expected_kind));
    // Nodes such as `root` point into the tree, so it is deleted only after the last check on
    // them.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

}  // namespace
}  // namespace korvel
