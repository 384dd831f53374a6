// The BERT WordPiece tokenizer of the embedding model, read from the model's
// own tokenizer files.
//
// Steps, as the model's tokenizer.json prescribes for bge-small-en-v1.5
// (BertNormalizer, BertPreTokenizer, WordPiece): drop control characters and
// map white space to spaces; put spaces around CJK ideographs; lower-case and
// strip accents (NFD, then drop non-spacing marks); split at white space and
// around every punctuation character; then greedy longest-match-first
// WordPiece with "##" continuations, a word without a full split (or longer
// than max_input_chars_per_word characters) becoming [UNK]. As the reference
// implementation does, the special tokens written in the text ("[SEP]",
// "[MASK]", ...) are kept whole, found in the raw text before anything else;
// lower-casing maps each code point on its own (no final-sigma rule); and
// code points that are not assigned yet are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvel {

class WordPieceTokenizer {
 public:
  // Reads `folder`/tokenizer.json (vocabulary in model.vocab, the
  // normaliser's lowercase/strip_accents/handle_chinese_chars/clean_text
  // switches, the unknown token and continuation prefix), or, when that file
  // is missing, `folder`/vocab.txt (one token per line, id = line number)
  // with BERT's uncased defaults. Fails with "tokenizer: <detail>" when
  // neither can be read or a special token is missing from the vocabulary.
  [[nodiscard]] static Result<WordPieceTokenizer> load(const std::filesystem::path& folder);

  // A tokenizer over `vocab` (id = position) with BERT's uncased defaults.
  [[nodiscard]] static Result<WordPieceTokenizer> from_vocab(const std::vector<std::string>& vocab);

  // The ids of [CLS], the text's word pieces and [SEP], cut to `max_tokens`
  // in all (the special tokens included; at least 2).
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens) const;

  // The word pieces of the text without special tokens (for tests).
  std::vector<std::string> pieces(std::string_view text) const;

  std::int64_t pad_id() const { return pad_; }

 private:
  // The normalised text split into words (white space and punctuation).
  std::vector<std::u32string> words(std::string_view text) const;
  // Appends the ids of the text: its special tokens whole, the stretches
  // between them as word pieces. Stops once `out` holds `limit` ids.
  void append_ids(std::string_view text, std::vector<std::int64_t>& out, std::size_t limit) const;
  // Appends the word's pieces (ids), or [UNK] when it cannot be split.
  void word_pieces(const std::u32string& word, std::vector<std::int64_t>& out) const;
  [[nodiscard]] Status finish();

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::vector<std::string> names_;  // id -> token, for pieces()
  bool lowercase_ = true;
  bool strip_accents_ = true;
  bool chinese_chars_ = true;
  bool clean_text_ = true;
  std::string unk_token_ = "[UNK]";
  std::string prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::int64_t unk_ = 0, cls_ = 0, sep_ = 0, pad_ = 0;
  // Special tokens matched in the raw text, longest first, with their ids.
  std::vector<std::pair<std::string, std::int64_t>> specials_;
};

}  // namespace korvel
