// The entry of the HTTP client (libcurl) in the part `net` (korvel-net.so,
// with the model download's transfer, platform/net_part/). service/http.cpp
// loads it on the first request, so that a start which sends none never maps
// libcurl and the libraries it brings.
#pragma once

#include "base/part.h"
#include "base/result.h"

namespace korvel {

struct HttpRequest;  // service/http.h
struct HttpAnswer;

// What the client does; http_send reaches it through this table.
struct HttpClientPart {
  // See http_send.
  Result<HttpAnswer> (*send)(const HttpRequest& request);
};

inline constexpr PartEntry kHttpClientEntry = {"net", "korvel_http_client_part"};

}  // namespace korvel

extern "C" {
// Hands out the client's table.
__attribute__((visibility("default"))) const korvel::HttpClientPart* korvel_http_client_part();
}
