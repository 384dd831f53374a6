// The built-in seed examples of the example bank and their reader (the bank
// is built from them by seed_examples in bank.h).
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "local/example.h"

namespace korvel {

// The built-in seed text: 800 JSON lines of {"text","speaker","kind"}:
// lines 1-200 questions (them), 201-400 claims (them), 401-600 promises (me),
// 601-800 none, alternately them and me.
std::string_view seed_examples_text();

// Reads example JSON lines strictly. Lines split at line feeds (a carriage
// return before one is dropped); blank lines are skipped. Each other line is
// one object with the keys "text", "speaker", "kind" (others ignored; a
// missing or repeated key is an error) or a [text, speaker, kind] array.
// Fails with the first error, prefixed "seed line N".
[[nodiscard]] Result<std::vector<Example>> parse_examples(std::string_view text);

}  // namespace korvel
