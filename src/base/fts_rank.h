// Full-text ranking of a question whose words repeat.
//
// FTS5 makes one phrase of every term of a MATCH text and merges the
// positions of all phrases for every row it ranks, so a question holding one
// word a thousand times costs a thousand times a thousand steps per row. A
// repeated term is therefore searched once, and the rank function
// `korvel_bm25` gives each row the score that bm25 gives it for the question
// with its repeats: it adds a distinct term's share once for every time the
// term was asked, in the order the terms were asked, which is bm25's own sum
// term for term (the same value to the last bit). A row's cost does not grow
// with the repeats: a term asked many times in a row (or whose neighbours
// are absent from the row) is added in one go, rounded as each single
// addition would have been.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace korvel {

// The terms of a question searched once each, and how to rank them.
struct RankedTerms {
  std::vector<std::string> distinct;  // in the order first asked
  // For every term as asked, the position of its text in `distinct`.
  std::vector<std::size_t> asked;
  bool repeats() const { return asked.size() > distinct.size(); }
};

RankedTerms ranked_terms(const std::vector<std::string>& terms);

// `sum` + `x` + `x` ... (`times` additions), each rounded to the nearest
// double (ties to even) as one addition at a time would be, in a number of
// steps that grows with the number of binary orders of magnitude the sum
// crosses rather than with `times`. `sum` and `x` are finite and not
// negative.
double repeated_sum(double sum, double x, std::uint64_t times);

// The FTS5 rank text that scores the rows for `terms` as asked, repeats
// included: "korvel_bm25('0,1,0')". For a `rank MATCH ?` constraint.
std::string repeat_rank(const RankedTerms& terms);

// Makes korvel_bm25 known to FTS5 on `db` (once per connection; later calls
// do nothing). Fails with the SQLite error when FTS5 cannot be reached.
// Requires: the lock that guards `db`.
[[nodiscard]] Status register_repeat_rank(Db& db);

}  // namespace korvel
