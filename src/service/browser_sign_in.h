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
inline constexpr std::string_view kSignInUnfinished = "Google sign-in didn't finish.";
inline constexpr std::string_view kSignInNoBrowser =
    "Korvel couldn't open your web browser. Set a default browser, or sign in with an e-mail code.";
inline constexpr std::string_view kSignInCancelled = "Google sign-in was cancelled.";

struct BrowserSignInOptions {
  // Opens the start URL in the browser; its error text ends the sign-in.
  std::function<Status(const std::string& url)> open_link;
  // Asked while the sign-in waits: true once the browser could not be
  // opened after all (the opener ended with a failure), which ends the
  // sign-in with kSignInNoBrowser. None: nothing to watch.
  std::function<bool()> browser_failed;
  std::chrono::milliseconds wait{180000};  // for the browser to come back with a request line
  std::size_t max_request_line = 8192;     // a longer line is not a callback
  std::chrono::milliseconds poll{150};
};

// The whole browser sign-in. Listens on 127.0.0.1 (a port the system
// picks), opens the start URL, then serves connections until one sends a
// request line carrying this sign-in's state within `wait`. Any other
// request (a favicon, a page guessing the port, a stale sign-in) is answered
// and the wait goes on: one with another state gets the redirect
// "/signed-in?result=mismatch", one without a state "404 Not Found"; a
// connection that closes, or sends a line too long, is dropped. The
// browser that brought the state is answered with the redirect
// "/signed-in?result=..." ("ok" or "failed"). Ends early with
// kSignInNoBrowser (see browser_failed) or kSignInCancelled (see
// cancel_browser_sign_ins). The listener and connections are closed on every
// path. Answers the stored Account, or the error sentence.
[[nodiscard]] Result<Account> browser_sign_in(TokenKeeper& keeper, const BrowserSignInOptions& options);

// Ends every browser sign-in waiting at this moment with kSignInCancelled
// (within one poll interval); later sign-ins are not affected.
void cancel_browser_sign_ins();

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
