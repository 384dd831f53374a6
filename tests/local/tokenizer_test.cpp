#include "local/tokenizer.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

const std::vector<std::string> kVocab = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "api", "is", "down", "un", "##aff", "##able", "play",
    "##ing", "##s", "cafe", "naive", "resume", "hello", "world", "gate", "##way", "data", "export", ",", "!",
    "-", "$", "'", "中", "文", "x", "##x", "1", "##2", "a", "b", "c", "i", "##i"};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : " ") + p;
  return out;
}

WordPieceTokenizer vocab_tokenizer() {
  auto t = WordPieceTokenizer::from_vocab(kVocab);
  EXPECT_TRUE(t) << t.error().message;
  return *t;
}

TEST(Tokenizer, SplitsTrickyInputsAsBert) {
  struct Case {
    const char* input;
    const char* pieces;
  };
  const std::string long_word(101, 'x');
  const Case cases[] = {
      {"", ""},
      {"   \t\n ", ""},
      {"Hello, World!", "hello , world !"},
      {"Café naïve RÉSUMÉ", "cafe naive resume"},            // accents stripped after NFD, then lower case
      {"unaffable", "un ##aff ##able"},                        // greedy longest-first continuation
      {"playing plays", "play ##ing play ##s"},
      {"中文API", "中 文 api"},                                 // CJK ideographs are words of their own
      {"gateway", "gate ##way"},
      {"gatewayz", "[UNK]"},                                   // no full split: the whole word is unknown
      {"api\xE2\x80\x8B" "gate", "[UNK]"},                    // a zero-width space is dropped, not a boundary
      {"a\tb\nc\r\n", "a b c"},
      {"data-export", "data - export"},
      {"$12", "$ 1 ##2"},
      {"the\x01" "api", "[UNK]"},                              // control characters vanish
      {"İstanbul İ", "[UNK] i"},                               // dotted capital I: its dot is a mark, stripped
      {"bad\xFF" "api", "[UNK]"},                              // an ill-formed byte is dropped like noise
  };
  auto t = vocab_tokenizer();
  for (const auto& c : cases) EXPECT_EQ(joined(t.pieces(c.input)), c.pieces) << "input: " << c.input;
  EXPECT_EQ(joined(t.pieces(long_word)), "[UNK]");  // longer than 100 characters
  EXPECT_EQ(t.pieces(std::string(100, 'x')).size(), 100u);
}

TEST(Tokenizer, AddsSpecialTokensAndCutsToTheLimit) {
  auto t = vocab_tokenizer();
  EXPECT_EQ(t.encode("", 256), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(t.encode("the api", 256), (std::vector<std::int64_t>{2, 5, 6, 3}));

  std::string words;
  for (int i = 0; i < 300; ++i) words += "api ";
  auto a = t.encode(words + "down", 256);
  auto b = t.encode(words + "is", 256);
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(a.front(), 2);
  EXPECT_EQ(a.back(), 3);
  EXPECT_EQ(a, b);  // differing only after token 256
  EXPECT_EQ(t.encode("unaffable", 3), (std::vector<std::int64_t>{2, 9, 3}));
}

TEST(Tokenizer, ReadsTheModelsTokenizerFiles) {
  testing::TempDir dir;
  Json vocab = Json::object();
  for (std::size_t i = 0; i < kVocab.size(); ++i) vocab[kVocab[i]] = i;
  Json config = {{"normalizer", {{"type", "BertNormalizer"}, {"lowercase", false}, {"strip_accents", nullptr}}},
                 {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}};
  testing::write_file(dir / "tokenizer.json", dump_json(config));
  auto cased = WordPieceTokenizer::load(dir.path());
  ASSERT_TRUE(cased) << cased.error().message;
  EXPECT_EQ(joined(cased->pieces("the API")), "the [UNK]");  // lowercase off, so accents are kept too

  testing::TempDir plain;
  std::string lines;
  for (const auto& token : kVocab) lines += token + "\r\n";
  testing::write_file(plain / "vocab.txt", lines);
  auto from_txt = WordPieceTokenizer::load(plain.path());
  ASSERT_TRUE(from_txt) << from_txt.error().message;
  EXPECT_EQ(from_txt->encode("The API", 10), (std::vector<std::int64_t>{2, 5, 6, 3}));
}

TEST(Tokenizer, RefusesBrokenTokenizerFiles) {
  testing::TempDir dir;
  EXPECT_FALSE(WordPieceTokenizer::load(dir.path()));  // neither file
  testing::write_file(dir / "tokenizer.json", "{\"model\": {\"vocab\": {\"[UNK]\": 0}}}");
  auto missing = WordPieceTokenizer::load(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tokenizer: the vocabulary has no [CLS]");
  testing::write_file(dir / "tokenizer.json", "{\"model\": 3}");
  EXPECT_FALSE(WordPieceTokenizer::load(dir.path()));
}

}  // namespace
}  // namespace korvel
