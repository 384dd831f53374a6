// One HTTP exchange with libcurl: a fresh client per request, one overall
// time-out, nothing kept between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvel {

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // its value is never shown by describe_request
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // none: no body is sent
  // A POST body streamed from this open file instead of `body`: `body_size`
  // bytes from its current offset, read as they are sent. The caller keeps
  // the descriptor open until http_send returns.
  int body_fd = -1;
  std::uint64_t body_size = 0;
  std::chrono::milliseconds timeout{30000};  // connecting, sending, waiting and reading
};

struct HttpAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
};

// Sends the request and reads the whole answer, whatever its status. Fails
// only when no answer arrives (connection, TLS, time-out, an unusable URL, a
// header value holding a control character); the error is the HTTP client's
// own description, for diagnostics and never for the user.
[[nodiscard]] Result<HttpAnswer> http_send(const HttpRequest& request);

// "GET <url>" and the headers one per line, a sensitive value shown as
// "<sensitive>": what may be printed about a request.
std::string describe_request(const HttpRequest& request);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_line(long status);

}  // namespace korvel
