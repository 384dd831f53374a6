// Code chunking along top-level syntax nodes. The labels are the grammars'
// node kinds, which end up stored: these tests pin them.
#include "sources/code_chunker.h"

#include <gtest/gtest.h>

#include "sources/chunk_test_support.h"

namespace korvel {
namespace {

using testing::describe;

// A JavaScript function of exactly `size` bytes.
std::string js_function(const std::string& name, std::size_t size) {
  // `size` must be at least the length of head and tail together, since the unsigned subtraction
  // below would wrap around. For the name "a" these take 23 + 4 bytes, so a size of 300 leaves 273
  // for the filler.
  std::string head = "function " + name + "() { return \"";
  std::string tail = "\"; }";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// An export is labelled by what it exports: "export function f() {}" gives function_declaration
// and "export default 42;" gives number, while the text keeps the whole statement. Merged nodes
// take the label of the first, as package_clause in the Go case.
TEST(ChunkCode, LabelsPerLanguage) {
  struct Case {
    const char* path;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a.ts", "export function f() {}", {"function_declaration|-|1-1|export function f() {}"}},
      {"a.ts", "interface P { x: number }", {"interface_declaration|-|1-1|interface P { x: number }"}},
      {"a.tsx", "const A = () => <div/>;", {"lexical_declaration|-|1-1|const A = () => <div/>;"}},
      {"a.js", "class A {}", {"class_declaration|-|1-1|class A {}"}},
      {"a.js", "export default 42;", {"number|-|1-1|export default 42;"}},
      {"a.py", "def f():\n    return 1\n", {"function_definition|-|1-2|def f():\n    return 1"}},
      {"a.py", "class C:\n    pass\n", {"class_definition|-|1-2|class C:\n    pass"}},
      {"a.rs", "fn main() {}", {"function_item|-|1-1|fn main() {}"}},
      {"a.rs", "impl S {}", {"impl_item|-|1-1|impl S {}"}},
      {"a.go", "package main\n\nfunc f() {}\n", {"package_clause|-|1-3|package main\nfunc f() {}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(chunk_code(c.path, c.text)), c.want) << c.path << ": " << c.text;
}

// An extension without a grammar gives no chunks and no error; file_kind() counts these extensions
// as plain text.
TEST(ChunkCode, NothingToCut) {
  EXPECT_TRUE(chunk_code("a.ts", "").empty());
  EXPECT_TRUE(chunk_code("a.py", "  \n\n\t").empty());
  EXPECT_TRUE(chunk_code("a.jsx", "const a = 1;").empty());
  EXPECT_TRUE(chunk_code("a.mjs", "const a = 1;").empty());
  EXPECT_TRUE(chunk_code("a.mts", "const a = 1;").empty());
  EXPECT_TRUE(chunk_code("noext", "const a = 1;").empty());
}

// 300 and 300 bytes are still below 700, so the third function joins as well: 3 * 300 plus two
// line breaks is 902. Nodes are joined by a single "\n", so the blank line goes from the text but
// still counts in the lines, which end at 4.
TEST(ChunkCode, SmallNodesMergeUntil700Bytes) {
  std::string f1 = js_function("a", 300), f2 = js_function("b", 300), f3 = js_function("c", 300);
  auto chunks = chunk_code("m.js", f1 + "\n\n" + f2 + "\n" + f3 + "\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text.size(), 902u);
  EXPECT_EQ(chunks[0].text, f1 + "\n" + f2 + "\n" + f3);
  EXPECT_EQ(chunks[0].label, "function_declaration");
  EXPECT_EQ(chunks[0].line_start, 1u);
  EXPECT_EQ(chunks[0].line_end, 4u);
}

// What decides is the size already collected, not the size to be added. After 5000 bytes the next
// node starts a new chunk, but after an import of 100 bytes the large class still joins: 100 + 1 +
// 5000 = 5101. A node is not split, however large.
TEST(ChunkCode, LargeNodeStandsAloneOrJoinsASmallPredecessor) {
  std::string big = "class Big { m() { return \"";
  // The 6 is the length of the closing part; the size checks below catch a slip in this arithmetic
  // before it could blur the results.
  big += std::string(5000 - big.size() - 6, 'y') + "\"; } }";
  ASSERT_EQ(big.size(), 5000u);
  std::string import = "import { thing } from \"";
  import += std::string(100 - import.size() - 2, 'p') + "\";";
  ASSERT_EQ(import.size(), 100u);
  std::string after = "function after() {}";

  auto alone = chunk_code("a.ts", big + "\n" + after + "\n");
  EXPECT_EQ(describe(alone),
            (std::vector<std::string>{"class_declaration|-|1-1|" + big, "function_declaration|-|2-2|" + after}));

  auto joined = chunk_code("a.ts", import + "\n" + big + "\n");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].text.size(), 5101u);
  EXPECT_EQ(joined[0].label, "import_statement");
  EXPECT_EQ(joined[0].line_end, 2u);
}

TEST(ChunkCode, LinesAreOneBased) {
  std::string text(9, '\n');
  text += "def f():\n    x = 1\n    return x\n";
  auto chunks = chunk_code("a.py", text);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].line_start, 10u);
  EXPECT_EQ(chunks[0].line_end, 12u);
}

TEST(ChunkCode, SameInputSameChunks) {
  std::string text = "const a = 1;\nfunction g() { return a; }\n";
  EXPECT_EQ(chunk_code("x.ts", text), chunk_code("x.ts", text));
}

}  // namespace
}  // namespace korvel
