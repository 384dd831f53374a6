// A labelled example sentence of a call: what was said, by which side, and
// what kind of moment it is. The example bank embeds them; the built-in seeds
// are read into them.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The side of a call that said a sentence. Text forms "me" and "them".
enum class Speaker { kMe = 0, kThem = 1 };
// Text forms "question", "claim", "promise", "none".
enum class ExampleKind { kQuestion = 0, kClaim = 1, kPromise = 2, kNone = 3 };

std::string_view speaker_name(Speaker speaker);
std::string_view example_kind_name(ExampleKind kind);

struct Example {
  std::string text;
  Speaker speaker = Speaker::kThem;
  ExampleKind kind = ExampleKind::kNone;

  bool operator==(const Example&) const = default;
};

}  // namespace korvel
