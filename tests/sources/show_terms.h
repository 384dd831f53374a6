// The terms a source reader gives, as text, so that an assertion on them
// reads as one line.
#pragma once

#include <string>
#include <vector>

#include "local/event.h"

namespace korvel::testing {

// One line a term: "<kind> <text> -> <ref>".
inline std::string show(const std::vector<Term>& terms) {
  std::string out;
  for (const auto& t : terms) out += std::string(entity_kind_name(t.kind)) + " " + t.text + " -> " + t.ref + "\n";
  return out;
}

}  // namespace korvel::testing
