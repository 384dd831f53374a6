// Failures of the speech program as values.
#pragma once

#include <expected>
#include <string>

namespace korvel::stt {

// What went wrong, as one text "context: detail"; it becomes the final error
// line of a failed run unchanged.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace korvel::stt
