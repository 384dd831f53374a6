#include "search/sqlite_columns.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace korvel {

std::optional<std::string> text_column(const Statement& row, int column) {
  if (sqlite3_column_type(row.raw(), column) != SQLITE_TEXT) return std::nullopt;
  return row.text(column);
}

NullableText nullable_text_column(const Statement& row, int column) {
  int type = sqlite3_column_type(row.raw(), column);
  if (type == SQLITE_NULL) return {true, std::nullopt};
  if (type != SQLITE_TEXT) return {};
  return {true, row.text(column)};
}

NullableLine nullable_line_column(const Statement& row, int column) {
  int type = sqlite3_column_type(row.raw(), column);
  if (type == SQLITE_NULL) return {true, std::nullopt};
  if (type != SQLITE_INTEGER) return {};
  std::int64_t value = row.int64(column);
  if (value < 0 || value > 4294967295LL) return {};
  return {true, static_cast<std::uint32_t>(value)};
}

Status check_parameter_count(const Statement& stmt, int values) {
  int wanted = sqlite3_bind_parameter_count(stmt.raw());
  if (wanted == values) return {};
  return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", values, wanted));
}

}  // namespace korvel
