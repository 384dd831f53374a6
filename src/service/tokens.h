// The service's tokens: the refresh token in the secret store, the signed-in
// account in account.json, the access token in memory only.
//
// Locks of a TokenKeeper: the refresh lock is taken first and held across a
// whole check-and-refresh (and across sign-out); the two caches each have
// their own mutex, held only for a test, a copy or a replacement, never both
// at once. No token ever reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "platform/secret_store.h"
#include "service/http.h"
#include "service/requests.h"

namespace korvel {

struct TokenUser {
  std::string id;
  std::string email;
};

// The token answer of the service.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds from receipt
  TokenUser user;
};

struct Account {
  std::string email;
  std::string user_id;
};

struct SignInStatus {
  bool signed_in = false;
  std::optional<std::string> email;  // none when signed out
};

// Reads a successful answer's body as Tokens: an object with "accessToken",
// "refreshToken" (strings), "expiresIn" (unsigned 64-bit integer) and "user"
// ({"id", "email"} strings); other keys ignored, a key twice is invalid. The
// error describes what could not be decoded (it never quotes the body).
[[nodiscard]] Result<Tokens> parse_tokens(const HttpAnswer& answer);

// {"email":...,"userId":...}: compact, in that order.
std::string serialize_account(const Account& account);

// Parses account.json's text: an object with "email" and "userId" strings in
// any order, other keys ignored; a key twice or trailing text is invalid.
[[nodiscard]] Result<Account> parse_account(std::string_view text);

// account.json in `data_dir`: signed in with its e-mail when it reads and
// parses, else signed out. Never fails.
SignInStatus read_account(const std::filesystem::path& data_dir);

// What store_tokens is storing for: a refresh keeps a rotated refresh token
// even when account.json cannot be written; a sign-in leaves nothing behind.
enum class StoreFor { kSignIn, kRefresh };

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What a request that needs a token answers while the secret store cannot
// be read; {} is the store's error ("secret service: the keyring that holds
// the sign-in is locked").
inline constexpr const char* kSignInUnreadable =
    "Still signed in, but the sign-in cannot be read now ({}). Unlock your login keyring (in Passwords and Keys, or "
    "by logging in to the desktop with your password), then try again.";

class TokenKeeper {
 public:
  struct Options {
    std::function<std::filesystem::path()> data_dir;  // where account.json lives
    std::chrono::milliseconds timeout = kServiceTimeout;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
  };
  TokenKeeper(SecretStore& secrets, Options options);

  // An access token, from the cache while it is fresh, else by one refresh
  // ("/auth/refresh"); none when there is none. Only a real "not found" in
  // the secret store or a 401 from the refresh signs out locally (removes
  // account.json; a 401 also deletes the secret); a store error, a
  // transport failure or another status changes nothing and answers none.
  // Launch-log lines: a store that cannot be asked (once, until a read
  // works again) and a 401 (the sign-out). Blocks for the store read and at
  // most one request.
  std::optional<std::string> fresh_access_token();

  // Keeps a new token set: the refresh token in the secret store, then
  // account.json, then the access token in the cache (expiring expiresIn - 60
  // seconds from now, or now when expiresIn is below 60). A store failure
  // returns its sentence and changes nothing. A failed account.json write
  // returns the file's error; for a sign-in the new secret is deleted again.
  [[nodiscard]] Result<Account> store_tokens(Tokens tokens, StoreFor purpose);

  // Empties the refresh-token cache and deletes the secret (errors ignored).
  void clear_tokens();

  // A request to the service address followed by `path` with the header
  // "authorization: Bearer <token>" (marked sensitive); kSignInFirst when
  // there is no token, kSignInUnreadable (with the store's error) when the
  // secret store could not be asked (a locked keyring): still signed in.
  [[nodiscard]] Result<HttpRequest> authorized_request(const std::string& method, std::string_view path);

  // Signs out: tells the service when a token is at hand (outcome ignored),
  // then, under the refresh lock so that no refresh stores tokens again
  // afterwards, deletes the secret, account.json and both caches.
  void sign_out();

  std::filesystem::path account_path() const;

 private:
  struct CachedAccess {
    std::string token;
    std::chrono::steady_clock::time_point until;
  };
  // fresh_access_token; `unreadable` receives the store's error when the
  // store could not be asked.
  std::optional<std::string> access_token(std::optional<std::string>& unreadable);
  std::optional<std::string> cached_access();
  void remove_account_file() const;

  SecretStore& secrets_;
  Options options_;
  std::mutex refresh_mu_;                        // serialises check-and-refresh and sign-out; guards unreadable_said_
  bool unreadable_said_ = false;                 // the launch log has told that the store cannot be read
  Guarded<std::optional<CachedAccess>> access_;  // the access-token cache
  Guarded<std::optional<std::string>> refresh_;  // the refresh-token cache
};

// The process-wide keeper: the system secret store, account.json in data_dir().
TokenKeeper& token_keeper();

}  // namespace korvel
