// Failures as values: a result holds either a value or an error sentence.
//
// The error text reads "context: detail" for internal failures and is the
// plain user-facing sentence where a command fixes one. Errors never cross a
// module's header as exceptions.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvel {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries no value on success.
using Status = Result<void>;

// Builds the failing side of any Result: `return fail("stopped");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Prefixes an error with context: "context: detail".
[[nodiscard]] inline std::unexpected<Error> fail(const std::string& context, const Error& cause) {
  return std::unexpected<Error>(Error{context + ": " + cause.message});
}

// Turns errno (as set by a failed call on `path`) into an error: "path: reason".
[[nodiscard]] Error errno_error(const std::string& path, int errnum);

}  // namespace korvel
