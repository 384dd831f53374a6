/*
 * Builds the id and source object of a local hit, taking the title from the end of the path.
 */
#include "search/source_hit.h"

#include <fmt/format.h>

#include "base/text.h"

namespace korvel {

std::string local_hit_id(std::string_view path, std::uint64_t line) { return fmt::format("local:{}:{}", path, line); }

std::string_view path_title(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The result is a view into `path` and must not outlive its characters; "/a/b.txt" gives
  // "b.txt".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Json local_source(std::string_view path) {
  Json source = Json::object();
  source["kind"] = "local";
  source["ref"] = std::string(path);
  source["title"] = std::string(path_title(path));
  return source;
}

std::string_view trimmed_prefix(std::string_view text, std::size_t count) {
  return first_chars(trim_white(text), count);
}

}  // namespace korvel
