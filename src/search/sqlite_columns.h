// Strict reading of one column of a result row: a value is taken only when
// its stored type is the one asked for, so that a row holding something else
// can be skipped instead of read as a converted value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/sqlite.h"

namespace korvel {

// The column's text when it holds TEXT; none otherwise.
std::optional<std::string> text_column(const Statement& row, int column);

// Column kinds accepted where a value may be NULL.
struct NullableText {
  bool ok = false;                   // TEXT or NULL
  std::optional<std::string> value;  // none for NULL
};
NullableText nullable_text_column(const Statement& row, int column);

// An INTEGER between 0 and 4294967295, or NULL (ok, no value); anything else
// is not ok.
struct NullableLine {
  bool ok = false;
  std::optional<std::uint32_t> value;
};
NullableLine nullable_line_column(const Statement& row, int column);

// Checks that the statement has exactly `values` parameters; the error reads
// as SQLite's own for a wrong count.
[[nodiscard]] Status check_parameter_count(const Statement& stmt, int values);

}  // namespace korvel
