#include "local/dictionary.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace korvel {
namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// An ill-formed sequence (negative) is no letter.
bool is_word_character(UChar32 c) { return c >= 0 && is_alphanumeric(static_cast<char32_t>(c)); }

// Whether [start, end) stands alone: the characters just outside it are not
// alphanumeric (the text's ends count as boundaries).
bool on_word_boundaries(std::string_view text, std::size_t start, std::size_t end) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  if (start > 0) {
    int32_t i = static_cast<int32_t>(start);
    UChar32 before;
    U8_PREV(s, 0, i, before);
    if (is_word_character(before)) return false;
  }
  if (end < text.size()) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 after;
    U8_NEXT(s, i, length, after);
    if (is_word_character(after)) return false;
  }
  return true;
}

}  // namespace

Dictionary build_dictionary(const std::vector<Term>& terms) {
  Dictionary d;
  d.terms_ = terms;
  std::vector<std::string> keys(terms.size());
  std::vector<std::uint32_t> order;
  order.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    keys[i] = lower_ascii(terms[i].text);
    if (!is_blank(keys[i])) order.push_back(static_cast<std::uint32_t>(i));  // blank: kept in terms_, never matched
  }
  // Sorted keys group the terms of one key (in term order) and let the trie
  // be laid out in one pass.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = keys[a].compare(keys[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<std::string_view> patterns;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& key = keys[order[i]];
    if (i == 0 || key != keys[order[i - 1]]) {
      patterns.push_back(key);
      d.pattern_begin_.push_back(static_cast<std::uint32_t>(d.pattern_terms_.size()));
      d.pattern_length_.push_back(static_cast<std::uint32_t>(key.size()));
    }
    d.pattern_terms_.push_back(order[i]);
  }
  d.pattern_begin_.push_back(static_cast<std::uint32_t>(d.pattern_terms_.size()));
  d.build_automaton(patterns);
  return d;
}

void Dictionary::build_automaton(const std::vector<std::string_view>& keys) {
  // The trie from sorted keys: each key shares its longest common prefix with
  // the one before and adds states for the rest. Edges are made in increasing
  // byte order per parent, so grouping them by parent keeps them sorted.
  struct NewEdge {
    std::uint32_t parent;
    std::uint8_t byte;
  };
  std::size_t bytes = 0;
  for (auto key : keys) bytes += key.size();
  std::vector<NewEdge> made;  // made[k] creates state k + 1
  made.reserve(bytes);
  out_.reserve(bytes + 1);
  depth_.reserve(bytes + 1);
  std::vector<std::uint32_t> path{0};  // states along the previous key
  out_.assign(1, kNoPattern);
  depth_.assign(1, 0);
  std::string_view previous;
  for (std::size_t p = 0; p < keys.size(); ++p) {
    std::string_view key = keys[p];
    std::size_t common = 0;
    while (common < key.size() && common < previous.size() && key[common] == previous[common]) ++common;
    path.resize(common + 1);
    for (std::size_t i = common; i < key.size(); ++i) {
      if (made.size() + 1 >= kNoPattern) std::abort();  // "dictionary automaton": beyond its state limit
      made.push_back(NewEdge{path.back(), static_cast<std::uint8_t>(key[i])});
      path.push_back(static_cast<std::uint32_t>(made.size()));
      out_.push_back(kNoPattern);
      depth_.push_back(static_cast<std::uint32_t>(i + 1));
    }
    out_[path.back()] = static_cast<std::uint32_t>(p);
    previous = key;
  }
  const std::size_t states = made.size() + 1;
  edge_begin_.assign(states + 1, 0);
  for (const auto& e : made) ++edge_begin_[e.parent + 1];
  for (std::size_t s = 0; s < states; ++s) edge_begin_[s + 1] += edge_begin_[s];
  edges_.resize(made.size());
  std::vector<std::uint32_t> fill(edge_begin_.begin(), edge_begin_.end() - 1);
  for (std::size_t k = 0; k < made.size(); ++k)
    edges_[fill[made[k].parent]++] = Edge{made[k].byte, static_cast<std::uint32_t>(k + 1)};
  root_next_.assign(256, 0);
  for (std::uint32_t i = edge_begin_[0]; i < edge_begin_[1]; ++i) root_next_[edges_[i].byte] = edges_[i].target;
  link_failures(states);
}

void Dictionary::link_failures(std::size_t states) {
  fail_.assign(states, 0);
  // Breadth-first, so a state's failure target is final before its children's.
  std::vector<std::uint32_t> queue;
  queue.reserve(states);
  queue.push_back(0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t s = queue[head];
    if (s != 0 && out_[s] == kNoPattern) out_[s] = out_[fail_[s]];
    for (std::uint32_t i = edge_begin_[s]; i < edge_begin_[s + 1]; ++i) {
      std::uint32_t t = edges_[i].target;
      fail_[t] = s == 0 ? 0 : step(fail_[s], edges_[i].byte);
      queue.push_back(t);
    }
  }
}

std::uint32_t Dictionary::step(std::uint32_t state, std::uint8_t byte) const {
  for (;;) {
    if (state == 0) return root_next_[byte];
    auto first = edges_.begin() + edge_begin_[state];
    auto last = edges_.begin() + edge_begin_[state + 1];
    auto it = std::lower_bound(first, last, byte, [](const Edge& e, std::uint8_t b) { return e.byte < b; });
    if (it != last && it->byte == byte) return it->target;
    state = fail_[state];
  }
}

std::vector<Entity> find_terms(const Dictionary& dictionary, std::string_view text) {
  std::vector<Entity> found;
  if (dictionary.pattern_length_.empty()) return found;
  const Dictionary& d = dictionary;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Scan from `pos` for the leftmost-longest match: keep the best match so
    // far until no live prefix can still start at or before its start.
    std::uint32_t state = 0;
    bool have = false;
    std::size_t best_start = 0, best_end = 0;
    std::uint32_t best_pattern = kNoPattern;
    std::size_t i = pos;
    for (; i < text.size(); ++i) {
      state = d.step(state, fold(static_cast<unsigned char>(text[i])));
      std::uint32_t p = d.out_[state];
      if (p != kNoPattern) {
        std::size_t length = d.pattern_length_[p];
        std::size_t start = i + 1 - length;
        if (!have || start < best_start || (start == best_start && i + 1 > best_end)) {
          have = true;
          best_start = start;
          best_end = i + 1;
          best_pattern = p;
        }
      }
      if (have && i + 1 - d.depth_[state] > best_start) break;
    }
    if (!have) break;
    if (on_word_boundaries(text, best_start, best_end)) {
      for (std::uint32_t k = d.pattern_begin_[best_pattern]; k < d.pattern_begin_[best_pattern + 1]; ++k) {
        const Term& term = d.terms_[d.pattern_terms_[k]];
        found.push_back(Entity{term.kind, std::string(text.substr(best_start, best_end - best_start)), term.ref,
                               best_start, best_end});
      }
    }
    pos = best_end;
  }
  return found;
}

}  // namespace korvel
