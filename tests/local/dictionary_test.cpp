#include "local/dictionary.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

Term term(const std::string& text, const std::string& ref = "", EntityKind kind = EntityKind::kProject) {
  return Term{text, ref.empty() ? "ref:" + text : ref, kind};
}

// "text@start-end" for each find, joined by spaces.
std::string finds(const Dictionary& d, std::string_view text) {
  std::string out;
  for (const auto& e : find_terms(d, text)) {
    if (!out.empty()) out += ' ';
    out += e.text + "@" + std::to_string(e.start) + "-" + std::to_string(e.end);
  }
  return out;
}

TEST(Dictionary, FindsWholeWordsLeftmostLongest) {
  struct Case {
    std::vector<std::string> terms;
    const char* text;
    const char* found;
  };
  const Case cases[] = {
      {{"api"}, "the api is down", "api@4-7"},
      {{"api"}, "rapid", ""},
      {{"api"}, "apis", ""},
      {{"api"}, "api_v2", "api@0-3"},
      {{"api"}, "api-gateway", "api@0-3"},
      {{"api"}, "API/api.API", "API@0-3 api@4-7 API@8-11"},
      {{"api", "api gateway"}, "api gateways", ""},  // the longest match fails its boundary: nothing
      {{"api", "api gateway"}, "the api gateway is up", "api gateway@4-15"},
      {{"api", "api gateway"}, "api gate", "api@0-3"},
      {{"Émile"}, "émile", ""},                       // non-ASCII letters keep their case
      {{"Émile"}, "éMILE and ÉMILE", "ÉMILE@11-17"},  // ASCII letters around it in any case
      {{"Émile"}, "Émile", "Émile@0-6"},
      {{"api"}, "café api", "api@6-9"},         // byte offsets
      {{"api"}, "caféapi", ""},                 // é is a letter: no boundary
      {{"api"}, "api×api", "api@0-3 api@5-8"},  // × is a symbol, not a letter
      {{"api"}, "api²", ""},                    // superscript two is numeric
      {{"bc", "abcd"}, "abcd", "abcd@0-4"},
      {{"bc", "abcd"}, "abce bc", "bc@5-7"},  // "bc" inside abce fails its boundary
      {{"a b", "b c"}, "a b c", "a b@0-3"},   // matches never overlap
      {{"x"}, "x x  x", "x@0-1 x@2-3 x@5-6"},
      {{"   ", ""}, "   text   ", ""},             // blank terms are never found
      {{"\u00a0\u3000"}, "x \u00a0\u3000 y", ""},  // nor are terms of other white space
      {{}, "anything", ""},
      {{"api"}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<Term> terms;
    for (const auto& t : c.terms) terms.push_back(term(t));
    EXPECT_EQ(finds(build_dictionary(terms), c.text), c.found) << "text: " << c.text;
  }
}

TEST(Dictionary, TermsSharingAKeyShareOneSpan) {
  auto d = build_dictionary(
      {term("Auth", "proj:a", EntityKind::kProject), term("   "), term("auth", "file:auth.rs", EntityKind::kFile)});
  EXPECT_EQ(d.size(), 3u);  // the blank term is kept in the list
  auto found = find_terms(d, "is AUTH down");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Entity{EntityKind::kProject, "AUTH", "proj:a", 3, 7}));
  EXPECT_EQ(found[1], (Entity{EntityKind::kFile, "AUTH", "file:auth.rs", 3, 7}));
  EXPECT_TRUE(find_terms(Dictionary{}, "AUTH").empty());
}

// The matcher against a plain model: at each position, the longest pattern
// starting there, trying positions left to right and skipping past each match.
std::string model_finds(const std::vector<std::string>& patterns, const std::string& text) {
  Dictionary none;
  std::string out;
  std::size_t pos = 0;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  std::string folded = lower(text);
  while (pos < text.size()) {
    std::size_t best = 0;
    for (const auto& p : patterns)
      if (!p.empty() && folded.compare(pos, p.size(), lower(p)) == 0) best = std::max(best, p.size());
    if (best == 0) {
      ++pos;
      continue;
    }
    bool left = pos == 0 || !std::isalnum(static_cast<unsigned char>(text[pos - 1]));
    bool right = pos + best == text.size() || !std::isalnum(static_cast<unsigned char>(text[pos + best]));
    if (left && right)
      out += (out.empty() ? "" : " ") + text.substr(pos, best) + "@" + std::to_string(pos) + "-" +
             std::to_string(pos + best);
    pos += best;
  }
  return out;
}

TEST(Dictionary, AgreesWithASimpleModelOnRandomTexts) {
  std::mt19937 rng(12345);
  const std::string alphabet = "abAB -";
  auto random_text = [&](std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    std::vector<Term> terms;
    for (int i = 0; i < 6; ++i) {
      patterns.push_back(random_text(1 + rng() % 4));
      terms.push_back(term(patterns.back()));
    }
    // Blank patterns (spaces only) are skipped by the dictionary.
    std::erase_if(patterns, [](const std::string& p) { return p.find_first_not_of(' ') == std::string::npos; });
    // Terms sharing a key emit one entity each; keep one term per key for the comparison.
    std::vector<Term> unique_terms;
    std::vector<std::string> keys;
    for (const auto& t : terms) {
      std::string key = t.text;
      for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(key);
        unique_terms.push_back(t);
      }
    }
    auto d = build_dictionary(unique_terms);
    std::string text = random_text(20);
    ASSERT_EQ(finds(d, text), model_finds(patterns, text)) << "text '" << text << "' round " << round;
  }
}

}  // namespace
}  // namespace korvel
