/*
 * Reads result columns by their stored type and checks a statement's parameter count, so that a
 * mismatch reaches the caller instead of being converted silently.
 */
#include "search/sqlite_columns.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace korvel {

std::optional<std::string> text_column(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::kText) return std::nullopt;
  return row.text(column);
}

NullableText nullable_text_column(const Statement& row, int column) {
  ColumnType type = row.column_type(column);
  if (type == ColumnType::kNull) return {true, std::nullopt};
  // Not ok, unlike NULL, which is ok without a value.
  if (type != ColumnType::kText) return {};
  return {true, row.text(column)};
}

NullableLine nullable_line_column(const Statement& row, int column) {
  ColumnType type = row.column_type(column);
  if (type == ColumnType::kNull) return {true, std::nullopt};
  if (type != ColumnType::kInteger) return {};
  std::int64_t value = row.int64(column);
  // Tested at 64 bits before narrowing: 4294967296 would otherwise turn into 0.
  if (value < 0 || value > 4294967295LL) return {};
  return {true, static_cast<std::uint32_t>(value)};
}

// The parameter count is not part of the Statement wrapper: read from SQLite.
Status check_parameter_count(const Statement& stmt, int values) {
  // SQLite answers the highest parameter number, so ?1 used twice counts once.
  int wanted = sqlite3_bind_parameter_count(stmt.raw());
  if (wanted == values) return {};
  return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", values, wanted));
}

}  // namespace korvel
