// The service address and the requests made to the maker's service.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "service/http.h"

namespace korvel {

// Every service call gives up after this long; report uploads after 15 s.
inline constexpr std::chrono::milliseconds kServiceTimeout{30000};
inline constexpr std::chrono::milliseconds kReportTimeout{15000};

// User sentences of the service client.
inline constexpr std::string_view kCantReachCheck = "Can't reach Korvel's service. Check your connection.";
inline constexpr std::string_view kCantReach = "Can't reach Korvel's service.";
inline constexpr std::string_view kSignInFirst = "Sign in to Korvel first.";

// The service address: KORVEL_API_URL with every trailing "/" removed when it
// is set and valid UTF-8 (empty, or only slashes, gives the empty address),
// else the built-in address. Read anew on every call; never fails.
std::string service_base_url();

// True when KORVEL_API_URL is set and valid UTF-8, whatever its value (the
// empty one included): the address is not the built-in one.
bool service_address_overridden();

// The built-in address, fixed when the application is built.
std::string built_in_service_url();

// POSTs `body` as compact JSON with its object keys in byte order
// (content-type application/json, no authorization) to the address followed
// by `path`. Answers whatever status came back; fails only when no answer
// arrives, with kCantReachCheck.
[[nodiscard]] Result<HttpAnswer> service_post(std::string_view path, const Json& body,
                                              std::chrono::milliseconds timeout = kServiceTimeout);

// The user's sentence for an answer outside 2xx: the body's "message" string
// as sent (even empty), else "Korvel's service answered <status line>.".
std::string service_error_text(const HttpAnswer& answer);

// True for a status from 200 to 299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace korvel
