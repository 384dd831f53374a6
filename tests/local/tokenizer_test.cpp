/*
 * Checks how WordPieceTokenizer splits text, turns pieces into ids, loads its files and refuses
 * broken ones. The first tests share one small fixed vocabulary, given directly or written out as
 * tokenizer.json or vocab.txt. The comparison test builds a vocabulary of its own, writes one
 * tokenizer.json, and has both this tokenizer and a node child process encode the same strings
 * from it. That test needs node and the fetched package, and fails rather than skips when the
 * package is absent.
 */
#include "local/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

// A token's position is its id, and tests expect literal ids: [CLS] is 2, [SEP] 3, "the" 5, "api"
// 6, "un" 9. Add new tokens at the end, and check that they don't make a word splittable that a
// case expects to be [UNK].
const std::vector<std::string> kVocab = {"[PAD]", "[UNK]",  "[CLS]", "[SEP]",  "[MASK]", "the",   "api",  "is",
                                         "down",  "un",     "##aff", "##able", "play",   "##ing", "##s",  "cafe",
                                         "naive", "resume", "hello", "world",  "gate",   "##way", "data", "export",
                                         ",",     "!",      "-",     "$",      "'",      "中",    "文",   "x",
                                         "##x",   "1",      "##2",   "a",      "b",      "c",     "i",    "##i"};

// Puts one space between pieces and none at the ends, so an empty list gives "" and a whole split
// can be compared with one string.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Encodes one code point as UTF-8: a lead byte with the top bits, then six bits per following
// byte. For example 0x3C3 gives 0xC0 | 0xF = 0xCF, then 0x80 | 0x03 = 0x83. Surrogates and values
// above 0x10FFFF are not checked for, so callers must pass valid code points.
std::string utf8_of(std::uint32_t c) {
  std::string out;
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    // Three and four byte forms differ only in how they start; the last two bytes are shared.
    // 0x4E2D becomes E4 B8 AD, and 0x1F0F6 becomes F0 9F 83 B6.
    if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    }
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// No normalizer settings are given here, so the tests using it rely on lower-casing and accent
// stripping being the default.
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
  // One character over the limit. "x" and "##x" are both in the vocabulary, so only the length can
  // make this word unknown.
  const std::string long_word(101, 'x');
  // pieces() adds no [CLS] or [SEP], so none are listed. Some literals are broken in two because a
  // hex escape swallows every hex digit after it: "\x01api" would read the "a" as part of the
  // escape. Where a character is dropped, the expected [UNK] tells dropping from splitting:
  // "apigate" has no "##gate" to go on with, while a boundary would give "api gate".
  const Case cases[] = {
      {"", ""},
      {"   \t\n ", ""},
      {"Hello, World!", "hello , world !"},
      {"Café naïve RÉSUMÉ", "cafe naive resume"},  // accents stripped after NFD, then lower case
      {"unaffable", "un ##aff ##able"},            // greedy longest-first continuation
      {"playing plays", "play ##ing play ##s"},
      {"中文API", "中 文 api"},  // CJK ideographs are words of their own
      {"gateway", "gate ##way"},
      {"gatewayz", "[UNK]"},  // no full split: the whole word is unknown
      {"api\xE2\x80\x8B"
       "gate",
       "[UNK]"},  // a zero-width space is dropped, not a boundary
      {"a\tb\nc\r\n", "a b c"},
      {"data-export", "data - export"},
      {"$12", "$ 1 ##2"},
      {"the\x01"
       "api",
       "[UNK]"},                  // control characters vanish
      {"İstanbul İ", "[UNK] i"},  // dotted capital I: its dot is a mark, stripped
      {"bad\xFF"
       "api",
       "[UNK]"},  // an ill-formed byte is dropped like noise
  };
  auto t = vocab_tokenizer();
  for (const auto& c : cases) EXPECT_EQ(joined(t.pieces(c.input)), c.pieces) << "input: " << c.input;
  EXPECT_EQ(joined(t.pieces(long_word)), "[UNK]");  // longer than 100 characters
  // Exactly at the limit the word is still split: one "x" and 99 "##x".
  EXPECT_EQ(t.pieces(std::string(100, 'x')).size(), 100u);
}

TEST(Tokenizer, AddsSpecialTokensAndCutsToTheLimit) {
  auto t = vocab_tokenizer();
  // Empty text still gets its two special tokens, so a result has at least two ids when the limit
  // allows it.
  EXPECT_EQ(t.encode("", 256), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(t.encode("the api", 256), (std::vector<std::int64_t>{2, 5, 6, 3}));

  std::string words;
  // Each "api" is one piece, so 300 of them overfill the 254 places left beside [CLS] and [SEP],
  // and the last word added below lies beyond the cut.
  for (int i = 0; i < 300; ++i) words += "api ";
  auto a = t.encode(words + "down", 256);
  auto b = t.encode(words + "is", 256);
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(a.front(), 2);
  // The cut drops text pieces, not the closing token: [SEP] still ends the list.
  EXPECT_EQ(a.back(), 3);
  EXPECT_EQ(a, b);  // differing only after token 256
  // A limit of 3 leaves one place for text, and the cut may fall inside a word: "un" (9) stays,
  // "##aff" and "##able" go.
  EXPECT_EQ(t.encode("unaffable", 3), (std::vector<std::int64_t>{2, 9, 3}));
}

TEST(Tokenizer, ReadsTheModelsTokenizerFiles) {
  testing::TempDir dir;
  Json vocab = Json::object();
  for (std::size_t i = 0; i < kVocab.size(); ++i) vocab[kVocab[i]] = i;
  // strip_accents is null, which means it follows lowercase. With lowercase off, "API" stays as it
  // is and is not in the vocabulary.
  Json config = {{"normalizer", {{"type", "BertNormalizer"}, {"lowercase", false}, {"strip_accents", nullptr}}},
                 {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}};
  testing::write_file(dir / "tokenizer.json", dump_json(config));
  auto cased = WordPieceTokenizer::load(dir.path());
  ASSERT_TRUE(cased) << cased.error().message;
  EXPECT_EQ(joined(cased->pieces("the API")), "the [UNK]");  // lowercase off, so accents are kept too

  // A second folder, so that vocab.txt is the only file there and must be the one read.
  testing::TempDir plain;
  std::string lines;
  // Windows line ends: the carriage return must be removed, or "[CLS]" and the other tokens would
  // not be found under their names. The line number becomes the id.
  for (const auto& token : kVocab) lines += token + "\r\n";
  testing::write_file(plain / "vocab.txt", lines);
  auto from_txt = WordPieceTokenizer::load(plain.path());
  ASSERT_TRUE(from_txt) << from_txt.error().message;
  EXPECT_EQ(from_txt->encode("The API", 10), (std::vector<std::int64_t>{2, 5, 6, 3}));
}

// The model's publisher tokenizes with the reference implementation (the npm
// package "tokenizers", pinned among the build's dependencies and run here
// under node): both must give the same ids for the same tokenizer.json on a
// table of known differences and on random strings.
TEST(Tokenizer, AgreesWithTheReferenceImplementation) {
  const std::filesystem::path reference =
      std::filesystem::path(KORVEL_DEPS_DIR) / "src" / "tokenizers@0.23.2" / "package" / "index.js";
  ASSERT_TRUE(std::filesystem::exists(reference)) << reference << " (run tools/fetch-deps.sh)";
  // Single code points, each a word of the vocabulary and a continuation.
  const std::vector<std::string> pool = {
      "a",
      "b",
      "c",
      "e",
      "i",
      "z",
      "A",
      "Z",
      "0",
      "7",
      ",",
      ".",
      "!",
      "-",
      "$",
      "'",
      "(",
      ")",
      "_",
      "~",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      "\xC2\xA0",  // white space
      "\xCE\xA3",
      "\xCF\x83",
      "\xCF\x82",
      "\xCE\x9F",
      "\xCE\xB4",
      "\xCE\x94",  // Σ σ ς Ο δ Δ
      "\xC3\xA9",
      "\xC3\x87",
      "\xC3\x85",
      "\xCC\x81",
      "\xC4\xB0",  // é Ç Å, a combining acute, İ
      "\xE4\xB8\xAD",
      "\xE6\x96\x87",  // CJK ideographs
      "\xCD\xB8",
      "\xCD\xB9",
      "\xCE\x80",
      "\xF0\x9F\x83\xB6",  // unassigned code points
      "\x01",
      "\x7F",
      "\xE2\x80\x8B",
      "\xEE\x80\x80",  // control, format, private use
      "[SEP]",
      "[MASK]",
      "[CLS]",
      "[PAD]",
      "[UNK]",
      "[sep]",
      "[SEP",
      "SEP]",  // special tokens as text
  };
  const std::vector<std::string> table = {
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // ΟΔΟΣ: no final-sigma rule, per code point
      "a\xCE\xA3 \xCE\xA3"
      "a \xCE\xA3",
      "the [SEP] api[MASK]x [sep] [CLS][PAD]",
      "a\xCD\xB8"
      "b \xCE\x80",  // unassigned code points stay
      "I\xCC\x81 \xC4\xB0 e\xCC\x81",
  };
  Json vocab = Json::object();
  // The right side of an assignment is evaluated first, so size() is read before the key is added:
  // [PAD] gets 0, [UNK] 1, with no gaps.
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) vocab[special] = vocab.size();
  // "sep", "mask", "[" and "]" are words here so that a special token wrongly read as plain text,
  // or "[sep]" wrongly read as special, gives different ids instead of the same [UNK].
  for (const char* word : {"the", "api", "x", "sep", "mask", "cls", "pad", "unk", "[", "]"}) vocab[word] = vocab.size();
  // Mostly the lower-cased, unaccented forms of the pool's characters. Both small sigmas are
  // present, so a final-sigma rule would change the ids, and the combining dot 0x307 would show up
  // if it were left over from İ.
  for (std::uint32_t c : {0x61u,  0x62u,  0x63u,   0x65u,   0x69u,  0x7Au,  0x30u,  0x37u,    0x3C3u,  0x3C2u,
                          0x3BFu, 0x3B4u, 0x4E2Du, 0x6587u, 0x378u, 0x379u, 0x380u, 0x1F0F6u, 0xE000u, 0x307u}) {
    const std::string utf8 = utf8_of(c);
    vocab[utf8] = vocab.size();
    // A second id for the same character inside a word, so that joining and splitting words at the
    // wrong place also changes the result.
    vocab["##" + utf8] = vocab.size();
  }
  Json added = Json::array();
  // With normalized false these are looked for in the raw text, before lower-casing, so "[SEP]"
  // written in an input becomes the special id while "[sep]" stays ordinary text.
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
    added.push_back({{"id", vocab[special]},
                     {"content", special},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  Json config = {{"version", "1.0"},
                 {"truncation", nullptr},
                 {"padding", nullptr},
                 {"added_tokens", added},
                 {"normalizer",
                  {{"type", "BertNormalizer"},
                   {"clean_text", true},
                   {"handle_chinese_chars", true},
                   {"strip_accents", nullptr},
                   {"lowercase", true}}},
                 {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
                 {"post_processor", nullptr},
                 {"decoder", nullptr},
                 {"model",
                  {{"type", "WordPiece"},
                   {"unk_token", "[UNK]"},
                   {"continuing_subword_prefix", "##"},
                   {"max_input_chars_per_word", 100},
                   {"vocab", vocab}}}};
  testing::TempDir dir;
  testing::write_file(dir / "tokenizer.json", config.dump());
  auto ours = WordPieceTokenizer::load(dir.path());
  ASSERT_TRUE(ours) << ours.error().message;

  std::vector<std::string> inputs = table;
  // A fixed seed makes the strings repeat from run to run with the same standard library, so a
  // reported difference can be reproduced.
  std::mt19937 random(12);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = std::uniform_int_distribution<int>(1, 12)(random); k > 0; --k) {
      // Each pool entry is complete UTF-8, so any chain of them is too, which the JSON sent to
      // node requires.
      text += pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
    }
    inputs.push_back(std::move(text));
  }
  // With "node -e" the arguments after the script start at process.argv[1]: first the package,
  // then the tokenizer file. The inputs arrive on standard input (descriptor 0), and the id lists
  // go out in the same order, so index i matches on both sides.
  const std::string script =
      "const {Tokenizer} = require(process.argv[1]);"
      "const t = Tokenizer.fromFile(process.argv[2]);"
      "const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "(async () => { const out = [];"
      "  for (const s of inputs) out.push((await t.encode(s, null, {addSpecialTokens: false})).getIds());"
      "  process.stdout.write(JSON.stringify(out)); })();";
  ProcessOptions options;
  // All 3005 strings go through one process and its standard input, which avoids a node start for
  // each and the size limit on arguments.
  options.input = Json(inputs).dump();
  auto run = run_process({"node", "-e", script, reference.string(), (dir / "tokenizer.json").string()}, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->ok()) << run->err;
  auto expected = parse_json(run->out);
  // The sizes must agree before the loop indexes both lists together.
  ASSERT_TRUE(expected && expected->size() == inputs.size());
  int differences = 0;
  // Stops after ten differences, since one wrong rule can break a large share of the random
  // strings.
  for (std::size_t i = 0; i < inputs.size() && differences < 10; ++i) {
    auto ids = ours->encode(inputs[i], 100000);
    // encode adds [CLS] and [SEP] while the reference is told not to, so the first and last id are
    // removed. The limit above is far beyond these inputs, so nothing is cut.
    std::vector<std::int64_t> got(ids.begin() + 1, ids.end() - 1);
    const auto want = (*expected)[i].get<std::vector<std::int64_t>>();
    if (got != want) {
      ++differences;
      ADD_FAILURE() << "input " << Json(inputs[i]).dump() << ": ours " << Json(got).dump() << ", reference "
                    << Json(want).dump();
    }
  }
}

TEST(Tokenizer, RefusesBrokenTokenizerFiles) {
  testing::TempDir dir;
  EXPECT_FALSE(WordPieceTokenizer::load(dir.path()));  // neither file
  // A readable file with [UNK] present but no [CLS]: loading must check the special tokens and
  // name the missing one.
  testing::write_file(dir / "tokenizer.json", "{\"model\": {\"vocab\": {\"[UNK]\": 0}}}");
  auto missing = WordPieceTokenizer::load(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tokenizer: the vocabulary has no [CLS]");
  // Valid JSON with a number where an object is expected must come back as an error too, not as an
  // exception.
  testing::write_file(dir / "tokenizer.json", "{\"model\": 3}");
  EXPECT_FALSE(WordPieceTokenizer::load(dir.path()));
}

}  // namespace
}  // namespace korvel
