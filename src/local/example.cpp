/*
 * Maps the example enums to text; the views point at string literals, so they never dangle.
 */
#include "local/example.h"

namespace korvel {

std::string_view speaker_name(Speaker speaker) { return speaker == Speaker::kMe ? "me" : "them"; }

std::string_view example_kind_name(ExampleKind kind) {
  switch (kind) {
    case ExampleKind::kQuestion:
      return "question";
    case ExampleKind::kClaim:
      return "claim";
    case ExampleKind::kPromise:
      return "promise";
    case ExampleKind::kNone:
      return "none";
  }
  // Reached only by a value outside the enumerators, such as a cast 7.
  return "none";
}

}  // namespace korvel
