// The known-terms dictionary: finds the user's own names (people, projects,
// files, tickets...) in a short text, whole words only, ignoring ASCII case.
//
// The store keeps one dictionary behind its own lock and replaces it whole on
// every rebuild. A Dictionary is immutable once built, so reading it needs
// only that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "local/event.h"

namespace korvel {

// Marks "no pattern" in the matcher's tables.
inline constexpr std::uint32_t kNoPattern = 0xFFFFFFFFu;

class Dictionary {
 public:
  // Finds nothing.
  Dictionary() = default;

  // The terms it was built from, in the given order (blank ones included).
  const std::vector<Term>& terms() const { return terms_; }
  std::size_t size() const { return terms_.size(); }

 private:
  friend Dictionary build_dictionary(const std::vector<Term>& terms);
  friend std::vector<Entity> find_terms(const Dictionary& dictionary, std::string_view text);

  // Builds the matcher over the pattern keys (sorted, distinct; pattern p is
  // keys[p]).
  void build_automaton(const std::vector<std::string_view>& keys);
  void link_failures(std::size_t states);
  // The automaton's transition from `state` on `byte`, following failure links.
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const;

  struct Edge {
    std::uint8_t byte;
    std::uint32_t target;
  };
  std::vector<Term> terms_;
  // Patterns are numbered in the order of their sorted keys (the numbering is
  // not visible outside). The terms of pattern p, as increasing indices into
  // terms_: pattern_terms_[pattern_begin_[p] .. pattern_begin_[p + 1]).
  std::vector<std::uint32_t> pattern_terms_;
  std::vector<std::uint32_t> pattern_begin_;
  std::vector<std::uint32_t> pattern_length_;  // bytes of each pattern
  // The matcher: an Aho-Corasick automaton over ASCII-lower-cased bytes.
  // State 0 is the root; its transitions are dense (root_next_), the others'
  // sparse and sorted (edges_[edge_begin_[s] .. edge_begin_[s+1])).
  std::vector<std::uint32_t> root_next_;
  std::vector<std::uint32_t> edge_begin_;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> depth_;
  // The longest pattern that is a suffix of the state's string, if any:
  // its index, or kNoPattern.
  std::vector<std::uint32_t> out_;
};

// Builds a dictionary: one pattern per distinct key (the text with A-Z
// lowered), blank keys skipped; terms sharing a key share the pattern.
// Cannot fail for blank or duplicate terms.
Dictionary build_dictionary(const std::vector<Term>& terms);

// The terms found in `text`, in text order: leftmost-longest non-overlapping
// matches ignoring ASCII case, kept only when the characters on both sides
// are not alphanumeric (ASCII letters and digits, Unicode Alphabetic or
// Numeric). A match that fails the test is dropped whole; no shorter pattern
// is tried in its place. One entity per term of the pattern, with the text as
// it appears and byte offsets. Requires: the dictionary lock.
std::vector<Entity> find_terms(const Dictionary& dictionary, std::string_view text);

}  // namespace korvel
