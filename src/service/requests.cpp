/*
 * Resolves the service address afresh for each request, letting the environment take precedence
 * over the built-in one, posts JSON to it and words failures for the user.
 */
#include "service/requests.h"

#include <cstdlib>

namespace korvel {

#ifndef KORVEL_SERVICE_URL
// Applies only when the build has not defined the address itself.
#define KORVEL_SERVICE_URL "https://api.korvel.app"
#endif

std::string built_in_service_url() { return KORVEL_SERVICE_URL; }

bool service_address_overridden() {
  const char* set = std::getenv("KORVEL_API_URL");
  return set != nullptr && is_valid_utf8(set);
}

std::string service_base_url() {
  const char* set = std::getenv("KORVEL_API_URL");
  if (set == nullptr || !is_valid_utf8(set)) return built_in_service_url();
  std::string url = set;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<HttpAnswer> service_post(std::string_view path, const Json& body, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  // Joined without a separator, so `path` must bring its own leading slash.
  request.url = service_base_url() + std::string(path);
  request.headers.push_back({"content-type", "application/json"});
  request.body = sorted_json(body);
  request.timeout = timeout;
  auto answer = http_send(request);
  if (!answer) return fail(std::string(kCantReachCheck));  // the client's own words never reach the user
  return answer;
}

std::string service_error_text(const HttpAnswer& answer) {
  auto body = parse_json(answer.body);
  // The order matters: the key is looked up only once the body has parsed and proved to be an
  // object.
  if (body && body->is_object() && body->contains("message") && (*body)["message"].is_string()) {
    return (*body)["message"].get<std::string>();
  }
  return "Korvel's service answered " + status_line(answer.status) + ".";
}

}  // namespace korvel
