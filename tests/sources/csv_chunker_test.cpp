// CSV rows grouped into chunks, with the lines each group spans.
#include "sources/csv_chunker.h"

#include <gtest/gtest.h>

#include "sources/chunk_test_support.h"

namespace korvel {
namespace {

using testing::describe;

// Joins the fields of one row; the rows of a chunk are joined by "\n".
const std::string kDot = " \xC2\xB7 ";

// `value` is raw CSV, so a value with a quoted line break makes records of two lines each.
std::string rows(int count, const std::string& value) {
  std::string out;
  for (int i = 0; i < count; ++i) out += value + "\n";
  return out;
}

TEST(ChunkCsv, Cases) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"one row", "a,b\n1,2\n", {"-|-|2-2|a: 1" + kDot + "b: 2"}},
      {"empty file", "", {}},
      {"header only", "a,b\n", {}},
      {"empty values are left out", "a,b,c\n1,,3\n", {"-|-|2-2|a: 1" + kDot + "c: 3"}},
      {"a row of empty values gives no row", "a,b\n, \n3,4\n", {"-|-|3-3|a: 3" + kDot + "b: 4"}},
      {"long rows name extra columns",
       "x,y\n1,2,3,4\n",
       {"-|-|2-2|x: 1" + kDot + "y: 2" + kDot + "Column: 3" + kDot + "Column: 4"}},
      {"short rows", "x,y,z\n1\n", {"-|-|2-2|x: 1"}},
      {"values trimmed, headers as written", " a ,b\n  1 ,\t2\n", {"-|-|2-2| a : 1" + kDot + "b: 2"}},
      {"eight rows per chunk",
       "k\n" + rows(9, "abcdefg"),
       {"-|-|2-9|" + std::string("k: abcdefg\nk: abcdefg\nk: abcdefg\nk: abcdefg\nk: abcdefg\nk: abcdefg\n"
                                 "k: abcdefg\nk: abcdefg"),
        "-|-|10-10|k: abcdefg"}},
      {"a quoted line break ends the row a line later",
       "a,b\n\"x\ny\",2\n3,4\n",
       {"-|-|2-4|a: x\ny" + kDot + "b: 2\na: 3" + kDot + "b: 4"}},
      {"doubled quotes", "a\n\"say \"\"hi\"\"\"\n", {"-|-|2-2|a: say \"hi\""}},
      {"quoted comma", "a,b\n\"1,5\",2\n", {"-|-|2-2|a: 1,5" + kDot + "b: 2"}},
      {"quote inside an unquoted field is text", "a\nx\"y\n", {"-|-|2-2|a: x\"y"}},
      {"crlf records", "a,b\r\n1,2\r\n3,4\r\n", {"-|-|2-3|a: 1" + kDot + "b: 2\na: 3" + kDot + "b: 4"}},
      {"lone cr records", "a,b\r1,2\r3,4", {"-|-|2-3|a: 1" + kDot + "b: 2\na: 3" + kDot + "b: 4"}},
      {"blank lines are no records but count as lines", "a,b\n\n1,2\n", {"-|-|3-3|a: 1" + kDot + "b: 2"}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a\n1\n",
       {"-|-|2-2|a: 1"}},
      {"header not UTF-8", "\xFF\n1\n", {}},
      {"record not UTF-8 is skipped", "a\n\xFF\nok\n", {"-|-|3-3|a: ok"}},
      {"unclosed quote runs to the end", "a\n\"open\nrest", {"-|-|2-3|a: open\nrest"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(chunk_csv(c.content)), c.want) << c.name;
}

TEST(ChunkCsv, SizeBoundCountsRowTextsOnly) {
  std::string value(697, 'v');  // "a: " + 697 bytes = a row text of 700 bytes
  auto two = chunk_csv("a\n" + rows(2, value));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text.size(), 1401u);
  auto three = chunk_csv("a\n" + rows(3, value));
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[1].line_start, 4u);
  // A row over the bound is kept whole, here 3 + 1500 bytes, and neither the row before it nor the
  // one after joins its chunk.
  auto huge = chunk_csv("a\nsmall\n" + std::string(1500, 'h') + "\nafter\n");
  EXPECT_EQ(describe(huge),
            (std::vector<std::string>{"-|-|2-2|a: small", "-|-|3-3|a: " + std::string(1500, 'h'), "-|-|4-4|a: after"}));
}

TEST(ChunkCsv, SameBytesSameChunks) {
  std::string content = "h1,h2\n" + rows(40, "\"multi\nline\",x");
  EXPECT_EQ(chunk_csv(content), chunk_csv(content));
}

}  // namespace
}  // namespace korvel
