#include "service/tokens.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/data_dir.h"
#include "base/json.h"
#include "base/launch_log.h"
#include "platform/atomic_file.h"
#include "base/file.h"

namespace korvel {
namespace {

// Far enough to be "never" and still representable on any steady clock.
constexpr auto kLongestExpiry = std::chrono::hours(24 * 365 * 100);

Result<std::string> text_key(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for field `") + key + "`, expected a string");
  return it->get<std::string>();
}

Result<Json> strict_object(std::string_view text) {
  auto parsed = parse_json(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected an object");
  return parsed;
}

std::chrono::steady_clock::time_point expiry(std::chrono::steady_clock::time_point now, std::uint64_t expires_in) {
  if (expires_in < 60) return now;
  const std::uint64_t seconds = expires_in - 60;
  const auto longest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kLongestExpiry).count());
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds < longest ? seconds : longest));
}

}  // namespace

Result<Tokens> parse_tokens(const HttpAnswer& answer) {
  auto object = strict_object(answer.body);
  // the parser's own detail may quote the body, and the body carries tokens: only the kind of fault is told
  if (!object) {
    const bool duplicate = object.error().message.starts_with("duplicate key");
    return fail("error decoding response body", duplicate ? object.error() : Error{"expected a JSON object"});
  }
  Tokens t;
  auto access = text_key(*object, "accessToken");
  auto refresh = text_key(*object, "refreshToken");
  if (!access) return fail("error decoding response body", access.error());
  if (!refresh) return fail("error decoding response body", refresh.error());
  auto expires = object->find("expiresIn");
  if (expires == object->end()) return fail("error decoding response body: missing field `expiresIn`");
  if (!expires->is_number_unsigned()) {
    return fail("error decoding response body: invalid type for field `expiresIn`, expected an unsigned integer");
  }
  auto user = object->find("user");
  if (user == object->end()) return fail("error decoding response body: missing field `user`");
  if (!user->is_object())
    return fail("error decoding response body: invalid type for field `user`, expected an object");
  auto id = text_key(*user, "id");
  auto email = text_key(*user, "email");
  if (!id) return fail("error decoding response body", id.error());
  if (!email) return fail("error decoding response body", email.error());
  t.access_token = std::move(*access);
  t.refresh_token = std::move(*refresh);
  t.expires_in = expires->get<std::uint64_t>();
  t.user = {std::move(*id), std::move(*email)};
  return t;
}

std::string serialize_account(const Account& account) {
  Json j = Json::object();
  j["email"] = account.email;
  j["userId"] = account.user_id;
  return dump_json(j);
}

Result<Account> parse_account(std::string_view text) {
  auto object = strict_object(text);
  if (!object) return std::unexpected(object.error());
  auto email = text_key(*object, "email");
  auto user_id = text_key(*object, "userId");
  if (!email) return std::unexpected(email.error());
  if (!user_id) return std::unexpected(user_id.error());
  return Account{std::move(*email), std::move(*user_id)};
}

SignInStatus read_account(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "account.json");
  if (!text || !is_valid_utf8(*text)) return {};
  auto account = parse_account(*text);
  if (!account) return {};
  return {true, account->email};
}

TokenKeeper::TokenKeeper(SecretStore& secrets, Options options) : secrets_(secrets), options_(std::move(options)) {}

std::filesystem::path TokenKeeper::account_path() const { return options_.data_dir() / "account.json"; }

void TokenKeeper::remove_account_file() const {
  std::error_code ignored;  // an account file already gone is what we want
  std::filesystem::remove(account_path(), ignored);
}

std::optional<std::string> TokenKeeper::cached_access() {
  auto cache = access_.lock_anyway();  // a cache is a copy: an earlier failure cannot leave it half-written
  if (*cache && options_.clock() < (*cache)->until) return (*cache)->token;
  return std::nullopt;
}

std::optional<std::string> TokenKeeper::fresh_access_token() {
  std::optional<std::string> unreadable;
  return access_token(unreadable);
}

std::optional<std::string> TokenKeeper::access_token(std::optional<std::string>& unreadable) {
  if (auto token = cached_access()) return token;
  std::lock_guard<std::mutex> refreshing(refresh_mu_);
  if (auto token = cached_access()) return token;  // another caller refreshed while this one waited

  std::optional<std::string> refresh_token;
  {
    auto cache = refresh_.lock_anyway();
    if (!*cache) {
      auto read = secrets_.read();
      if (!read) {
        // The store could not be asked (a locked keyring, no bus): the account
        // stays and the next call asks again. Said once until a read works.
        if (!unreadable_said_) {
          launch_log("sign-in: the refresh token cannot be read now (" + read.error().message +
                     "); still signed in, the service is asked again once it can be read");
        }
        unreadable_said_ = true;
        unreadable = read.error().message;
        return std::nullopt;
      }
      unreadable_said_ = false;
      *cache = std::move(*read);
    }
    refresh_token = *cache;
  }
  if (!refresh_token) {
    remove_account_file();  // the store really holds no token: signed out
    return std::nullopt;
  }

  Json body = Json::object();
  body["refreshToken"] = *refresh_token;
  auto answer = service_post("/auth/refresh", body, options_.timeout);
  if (!answer) return std::nullopt;
  if (answer->status == 401) {
    launch_log("sign-in: the service refused the refresh token (401); signed out until the user signs in again");
    clear_tokens();
    remove_account_file();
    return std::nullopt;
  }
  if (answer->status >= 400 && answer->status <= 599) return std::nullopt;
  auto tokens = parse_tokens(*answer);
  if (!tokens) return std::nullopt;
  std::string access = tokens->access_token;
  if (!store_tokens(std::move(*tokens), StoreFor::kRefresh)) return std::nullopt;
  return access;
}

Result<Account> TokenKeeper::store_tokens(Tokens tokens, StoreFor purpose) {
  if (auto st = secrets_.write(tokens.refresh_token); !st) return std::unexpected(st.error());
  *refresh_.lock_anyway() = tokens.refresh_token;
  Account account{tokens.user.email, tokens.user.id};
  if (auto st = replace_file_atomically(account_path(), serialize_account(account)); !st) {
    // Signed in means account.json exists: a sign-in that cannot write it must not leave a secret behind
    // that a later refresh would quietly bring back to life. A refresh keeps the (maybe rotated) secret.
    if (purpose == StoreFor::kSignIn) clear_tokens();
    return std::unexpected(st.error());
  }
  *access_.lock_anyway() = CachedAccess{std::move(tokens.access_token), expiry(options_.clock(), tokens.expires_in)};
  return account;
}

void TokenKeeper::clear_tokens() {
  refresh_.lock_anyway()->reset();
  (void)secrets_.remove();  // a secret that cannot be deleted is found again by the next read; nothing to report
}

Result<HttpRequest> TokenKeeper::authorized_request(const std::string& method, std::string_view path) {
  std::optional<std::string> unreadable;
  auto token = access_token(unreadable);
  if (!token && unreadable) return fail(fmt::format(fmt::runtime(kSignInUnreadable), *unreadable));
  if (!token) return fail(std::string(kSignInFirst));
  HttpRequest request;
  request.method = method;
  request.url = service_base_url() + std::string(path);
  request.headers.push_back({"authorization", "Bearer " + *token, true});
  request.timeout = options_.timeout;
  return request;
}

void TokenKeeper::sign_out() {
  if (auto token = fresh_access_token()) {
    HttpRequest request;
    request.method = "POST";
    request.url = service_base_url() + "/auth/sign-out";
    request.headers.push_back({"authorization", "Bearer " + *token, true});
    request.body = "";
    request.timeout = options_.timeout;
    (void)http_send(request);  // the service's view is its own: locally the user is signed out either way
  }
  std::lock_guard<std::mutex> refreshing(refresh_mu_);  // a refresh in flight finishes before we clear
  clear_tokens();
  remove_account_file();
  access_.lock_anyway()->reset();
}

TokenKeeper& token_keeper() {
  static TokenKeeper* keeper = new TokenKeeper(system_secret_store(), {.data_dir = [] { return data_dir(); }});
  return *keeper;
}

}  // namespace korvel
