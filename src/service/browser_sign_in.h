// Sign-in in the user's browser: a one-shot loopback listener, a PKCE
// challenge (S256) and a random state, the service's start page, and the
// code exchanged for tokens when the browser comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/tokens.h"

namespace korvel {

inline constexpr std::string_view kSignInTimedOut = "Google sign-in timed out. Try again.";
inline constexpr std::string_view kSignInMismatch = "Sign-in didn't match. Try again.";
inline constexpr std::string_view kSignInUnfinished = "Google sign-in didn't finish.";

struct BrowserSignInOptions {
  // Opens the start URL in the browser; its error text ends the sign-in.
  std::function<Status(const std::string& url)> open_link;
  std::chrono::milliseconds wait{180000};  // for the browser to come back with a request line
  std::size_t max_request_line = 8192;     // a longer line is not a callback
  std::chrono::milliseconds poll{150};
};

// The whole browser sign-in. Listens on 127.0.0.1 (a port the system
// picks), opens the start URL, then serves connections until one sends a
// complete request line within `wait`: a connection that closes, or sends a
// line too long, before that is dropped and others are still served. The
// browser is always answered with a redirect to "/signed-in?result=..."
// ("mismatch", "ok" or "failed"), and the listener and connections are
// closed on every path. Answers the stored Account, or the error sentence.
[[nodiscard]] Result<Account> browser_sign_in(TokenKeeper& keeper, const BrowserSignInOptions& options);

// The query of a callback's request line (the part of its target after the
// first "?"), and its parameters taken verbatim; the first occurrence counts.
class SignInCallback {
 public:
  explicit SignInCallback(std::string_view request_line);
  const std::string& query() const { return query_; }
  std::optional<std::string> param(std::string_view name) const;

 private:
  std::string query_;
};

// base64url (no padding) of the SHA-256 of the verifier: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// A version-4 UUID from system randomness as 32 lower-case hex digits; an
// error when the system has no randomness to give.
[[nodiscard]] Result<std::string> random_uuid_hex();

// The exact bytes of the redirect answer for a result word.
std::string sign_in_redirect(std::string_view result);

// The device name sent with a sign-in: the pretty host name of
// /etc/machine-info, else the host name, else "Linux".
std::string computer_name();

}  // namespace korvel
