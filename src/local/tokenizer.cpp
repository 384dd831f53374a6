/*
 * Turns text into vocabulary ids in three stages: special tokens are found in the raw bytes, the
 * stretches between them are normalised and split into words, and each word is cut greedily into
 * the longest vocabulary entries. Both ways of building a tokenizer, from a folder or from a list,
 * fill the vocabulary and settings first and then run finish(), which looks up the ids that the
 * later stages push and builds the reverse table. Encoding afterwards is const and just reads that
 * state. Words are held as UTF-32, so their lengths and cuts count code points, not bytes.
 */
#include "local/tokenizer.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/file.h"
#include "base/json.h"

namespace korvel {
namespace {

// Goes by the Unicode White_Space property, so a no-break space (U+00A0) or an ideographic space
// (U+3000) separates words too.
bool is_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Unassigned code points are kept, as the reference implementation keeps them.
bool is_control(char32_t c) {
  // These three have the control category themselves. words() tests for control characters before
  // white space, so without this exemption "a\nb" would lose its line feed and become the single
  // word "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR;
}

// Covers ideographs alone: kana and Hangul lie outside these ranges and stay joined to their
// neighbours like letters.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
  // The ASCII ranges are listed because $, +, ^ and ` are symbols in Unicode, not punctuation;
  // u_ispunct alone would leave "a+b" as one word instead of three.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return u_ispunct(static_cast<UChar32>(c));
}

// Decodes UTF-8; an ill-formed sequence becomes U+FFFD (then dropped as noise).
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past at least one byte even when the sequence is ill-formed, so the loop
    // always ends.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Takes a pointer and a count so that word_pieces can encode a slice of a word without copying it.
// A value UTF-8 cannot hold, such as a lone surrogate, adds nothing.
std::string encode_utf8(const char32_t* chars, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    char buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(chars[k]), error);
    if (!error) out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

std::u32string to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A UnicodeString is indexed in UTF-16 units, so a code point above U+FFFF advances the index
    // by two.
    i += U16_LENGTH(c);
  }
  return out;
}

icu::UnicodeString to_icu(const std::u32string& s) {
  icu::UnicodeString out;
  for (char32_t c : s) out.append(static_cast<UChar32>(c));
  return out;
}

// NFD, then drop non-spacing marks.
icu::UnicodeString strip_accents(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return s;  // without ICU's data there is nothing to strip
  icu::UnicodeString decomposed = nfd->normalize(s, status);
  if (U_FAILURE(status)) return s;  // keep the text as it was rather than lose it
  icu::UnicodeString out;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // U+00E9 decomposes to "e" and U+0301, and the mark is dropped here. Spacing and enclosing
    // marks stay, and nothing is recomposed afterwards, so a Hangul syllable leaves as its
    // separate jamo.
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

// Lower case one code point at a time, as the reference implementation does:
// full mappings, but none that depends on the neighbours (final sigma) or on
// a language.
icu::UnicodeString lower_each(const icu::UnicodeString& s) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    // A string of one code point gives ICU no neighbours to look at. The result can still be
    // longer than the input: U+0130 becomes "i" followed by U+0307.
    icu::UnicodeString one(c);
    out.append(one.toLower(icu::Locale::getRoot()));
    i += U16_LENGTH(c);
  }
  return out;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail("tokenizer: cannot read " + path.string());
  return text;
}

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::from_vocab(const std::vector<std::string>& vocab) {
  WordPieceTokenizer t;
  // A repeated token keeps its first id but still uses up a position: "a", "b", "a", "c" gives
  // a=0, b=1, c=3.
  for (std::size_t i = 0; i < vocab.size(); ++i) t.vocab_.try_emplace(vocab[i], static_cast<std::int64_t>(i));
  auto done = t.finish();
  if (!done) return std::unexpected(done.error());
  return t;
}

Result<WordPieceTokenizer> WordPieceTokenizer::load(const std::filesystem::path& folder) {
  auto json_path = folder / "tokenizer.json";
  // Existence alone decides: a tokenizer.json that is there but cannot be read or parsed is an
  // error, not a reason to turn to vocab.txt.
  if (!std::filesystem::exists(json_path)) {
    auto text = read_whole(folder / "vocab.txt");
    if (!text) return std::unexpected(text.error());
    std::vector<std::string> vocab;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // getline removes just the line feed, so a file with CRLF endings would otherwise leave "\r"
      // on its tokens. Blank lines are still pushed, because dropping one would shift the ids
      // after it.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      vocab.push_back(line);
    }
    return from_vocab(vocab);
  }
  auto text = read_whole(json_path);
  if (!text) return std::unexpected(text.error());
  auto json = parse_json(*text);
  if (!json) return fail("tokenizer: " + json_path.string(), json.error());
  WordPieceTokenizer t;
  try {
    // Tokens matched in the raw text; those matched after normalisation
    // ("normalized": true) do not occur in BERT's files.
    for (const auto& added : json->value("added_tokens", Json::array())) {
      // An entry without the "normalized" flag counts as normalised and is skipped.
      if (added.value("normalized", true) || !added.at("content").is_string()) continue;
      std::string content = added.at("content").get<std::string>();
      // An empty token would match at every position in append_ids and move it forward by zero
      // bytes.
      if (!content.empty()) t.specials_.emplace_back(std::move(content), added.at("id").get<std::int64_t>());
    }
    // "model" and its "vocab" are required: at() throws without them and the catch below makes
    // that the error. Settings read with value() keep their defaults when absent.
    const Json& model = json->at("model");
    for (const auto& [token, id] : model.at("vocab").items()) t.vocab_.emplace(token, id.get<std::int64_t>());
    t.unk_token_ = model.value("unk_token", t.unk_token_);
    t.prefix_ = model.value("continuing_subword_prefix", t.prefix_);
    t.max_word_chars_ = model.value("max_input_chars_per_word", t.max_word_chars_);
    const Json& norm = json->value("normalizer", Json::object());
    // A normaliser given as null is not an object and leaves the member defaults in force.
    if (norm.is_object()) {
      t.lowercase_ = norm.value("lowercase", true);
      t.clean_text_ = norm.value("clean_text", true);
      t.chinese_chars_ = norm.value("handle_chinese_chars", true);
      // null means "as lowercase says", as the BERT normaliser defines it.
      auto accents = norm.find("strip_accents");
      t.strip_accents_ = accents == norm.end() || accents->is_null() ? t.lowercase_ : accents->get<bool>();
    }
  } catch (const Json::exception& e) {
    return fail("tokenizer: " + json_path.string() + ": " + e.what());
  }
  auto done = t.finish();
  if (!done) return std::unexpected(done.error());
  return t;
}

Status WordPieceTokenizer::finish() {
  auto id_of = [&](const std::string& token, std::int64_t& id) -> Status {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return fail("tokenizer: the vocabulary has no " + token);
    id = it->second;
    return {};
  };
  // Runs after the settings are read because load() may have replaced unk_token_.
  for (auto [token, id] : {std::pair<std::string, std::int64_t*>{unk_token_, &unk_},
                           {"[CLS]", &cls_},
                           {"[SEP]", &sep_},
                           {"[PAD]", &pad_}}) {
    auto found = id_of(token, *id);
    if (!found) return found;
  }
  // A token the vocabulary lacks is passed over here, so [MASK] is optional while the four looked
  // up above are not.
  if (specials_.empty()) {  // no list of its own: BERT's special tokens
    for (const char* token : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
      if (auto it = vocab_.find(token); it != vocab_.end()) specials_.emplace_back(token, it->second);
    }
  }
  // append_ids takes the first match, so a token that is the beginning of another must come after
  // it. Equal lengths keep their listed order.
  std::stable_sort(specials_.begin(), specials_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [token, id] : vocab_) {
    // Ids index names_, and word_pieces uses -1 for "not found", so a negative id cannot be
    // admitted.
    if (id < 0) return fail("tokenizer: negative id for " + token);
    // The map yields ids in no particular order, so the table grows as needed; ids without a token
    // keep an empty name.
    if (static_cast<std::size_t>(id) >= names_.size()) names_.resize(static_cast<std::size_t>(id) + 1);
    names_[static_cast<std::size_t>(id)] = token;
  }
  return {};
}

std::vector<std::u32string> WordPieceTokenizer::words(std::string_view text) const {
  std::u32string cleaned;
  for (char32_t c : decode(text)) {
    if (clean_text_ && (c == 0 || c == 0xFFFD || is_control(c))) continue;
    if (clean_text_ && is_whitespace(c)) c = U' ';
    if (chinese_chars_ && is_cjk(c)) {
      cleaned.append({U' ', c, U' '});
    } else {
      cleaned.push_back(c);
    }
  }
  icu::UnicodeString s = to_icu(cleaned);
  // Accents go before case: U+0130 first decomposes to "I" and a mark, loses the mark, and then
  // becomes a plain "i".
  if (strip_accents_) s = strip_accents(s);
  if (lowercase_) s = lower_each(s);
  std::vector<std::u32string> out;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has no guaranteed content, so it is cleared before the next word starts.
    word.clear();
  };
  for (char32_t c : to_u32(s)) {
    if (is_whitespace(c)) {
      flush();
    } else if (is_punctuation(c)) {
      flush();
      // Punctuation ends the current word and is a word itself: "don't" gives "don", "'" and "t".
      out.push_back(std::u32string(1, c));
    } else {
      word.push_back(c);
    }
  }
  flush();
  return out;
}

void WordPieceTokenizer::word_pieces(const std::u32string& word, std::vector<std::int64_t>& out) const {
  if (word.size() > max_word_chars_) {
    out.push_back(unk_);
    return;
  }
  // Collected apart from `out`, so that a word failing at a later piece leaves one unknown id and
  // none of its earlier pieces.
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    std::int64_t found = -1;
    // With "un" and "##able" as the matching entries, "unable" shrinks end from 6 to 2 to find
    // "un", then restarts at 2 and finds "##able" at once.
    for (; end > start; --end) {
      std::string piece = (start > 0 ? prefix_ : std::string()) + encode_utf8(word.data() + start, end - start);
      auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        found = it->second;
        break;
      }
    }
    if (found < 0) {
      out.push_back(unk_);  // no full split: the whole word is unknown
      return;
    }
    pieces.push_back(found);
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

void WordPieceTokenizer::append_ids(std::string_view text, std::vector<std::int64_t>& out, std::size_t limit) const {
  auto append_words = [&](std::string_view part) {
    for (const auto& word : words(part)) {
      // Checked between words, not pieces, so the last word may carry `out` past the limit;
      // encode() trims that excess.
      if (out.size() >= limit) return;  // the rest would be cut anyway
      word_pieces(word, out);
    }
  };
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size() && out.size() < limit;) {
    auto special = std::find_if(specials_.begin(), specials_.end(),
                                [&](const auto& s) { return text.substr(at).starts_with(s.first); });
    if (special == specials_.end()) {
      ++at;
      continue;
    }
    // Text before the special token goes first to keep the order, and may itself fill `out`, hence
    // the second limit check.
    append_words(text.substr(start, at - start));
    if (out.size() < limit) out.push_back(special->second);
    at += special->first.size();
    start = at;
  }
  if (out.size() < limit) append_words(text.substr(start));
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  if (max_tokens < 2) max_tokens = 2;
  std::vector<std::int64_t> ids{cls_};
  // One place is held back for [SEP]: with max_tokens 5 the limit is 4, which leaves three ids
  // after [CLS].
  append_ids(text, ids, max_tokens - 1);
  if (ids.size() > max_tokens - 1) ids.resize(max_tokens - 1);
  ids.push_back(sep_);
  return ids;
}

std::vector<std::string> WordPieceTokenizer::pieces(std::string_view text) const {
  std::vector<std::int64_t> ids;
  append_ids(text, ids, std::numeric_limits<std::size_t>::max());
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(names_[static_cast<std::size_t>(id)]);
  return out;
}

}  // namespace korvel
