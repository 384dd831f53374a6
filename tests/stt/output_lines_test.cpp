/*
 * Checks the pure helpers behind the output: time conversion, trimming and the JSON shape of each
 * kind of line.
 */
#include "stt/output_lines.h"

#include <gtest/gtest.h>

namespace korvel::stt {
namespace {

// At 16 samples to the millisecond, 8 samples are 0.5 ms and give 1, while 7 give 0. Negative
// halves mirror this: -40 is -2.5 ms and gives -3.
TEST(OutputLines, MillisecondsRoundHalvesAwayFromZero) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},        {7, 0},  {8, 1}, {24, 2},  // 1.5 ms
      {40, 3},                                  // 0.0025 s
      {19752, 1235},                            // 1.2345 s
      {32008, 2001},                            // 2.0005 s
      {-40, -3},     {-7, 0},
  };
  for (auto [samples, ms] : cases) EXPECT_EQ(samples_to_ms(samples), ms) << samples;
}

TEST(OutputLines, TrimsOnlyTheEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"  hello \n", "hello"}, {" \r\n\t ", ""}, {"", ""}, {"a\nb", "a\nb"}, {"\ta b\n", "a b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(trim_text(in), out) << in;
}

TEST(OutputLines, ShapesOfEveryKindOfLine) {
  EXPECT_EQ(check_answer(std::nullopt).dump(), R"({"ok":true})");
  EXPECT_EQ(check_answer("why not").dump(), R"({"ok":false,"why":"why not"})");
  EXPECT_EQ(error_line("x: y").dump(), R"({"error":"x: y"})");
  nlohmann::json line = result_line({"two\nlines", true, 40, 32008});
  EXPECT_EQ(line, nlohmann::json::parse(R"({"text":"two\nlines","final":true,"startMs":3,"endMs":2001})"));
  // The line feed inside the text must come out escaped, since a raw one would split the record in
  // two.
  EXPECT_EQ(line.dump().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace korvel::stt
