// The HTTP client's part that calls libcurl (HttpClientPart in http_client_part.h).
#include "service/http.h"
#include "service/net_part/http_client_part.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace korvel {
namespace {

void init_curl_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe itself: one call for the process
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl hands over the body in pieces, so each call appends. Returning anything but the full piece
// size would make curl fail the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  // Splits at the first colon, so later ones stay in the value: "X-Time: 10:30\r\n" gives "x-time"
  // and "10:30". A repeated header gets an entry for each occurrence.
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;  // the status line and the blank end line
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  static_cast<HttpAnswer*>(out)->headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}

// Feeds a streamed body to curl from its file, as curl asks for it.
size_t read_body(char* buffer, size_t size, size_t count, void* source) {
  const int fd = *static_cast<int*>(source);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);  // 0 before the announced size: curl fails the request
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// A byte below 32 other than tab, or 127, cannot stand in a header value.
bool usable_header_value(const std::string& value) {
  // Bytes are read as unsigned, so UTF-8 bytes of 128 and up pass; as signed char they would be
  // negative and count as below 32.
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<HttpAnswer> send(const HttpRequest& request) {
  init_curl_once();
  for (const auto& h : request.headers) {
    // The error names the header but not its value, which may be sensitive.
    if (!usable_header_value(h.value)) return fail("invalid header value for " + h.name);
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("could not build the HTTP client");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), (h.name + ": " + h.value).c_str());
    if (grown == nullptr) return fail("out of memory");
    // Once the list has an entry, append returns the same head pointer; reset without release
    // would free the list just grown. On a null result above, the old list is still owned here and
    // is freed on return.
    headers.release();
    headers.reset(grown);
  }
  // In curl's header list, a name with nothing after the colon removes the header curl would add
  // by itself.
  const bool has_body = request.body || request.body_fd >= 0;
  if (has_body && std::none_of(request.headers.begin(), request.headers.end(),
                               [](const HttpHeader& h) { return h.name == "content-type"; })) {
    // curl would otherwise label a posted body as a form
    curl_slist* grown = curl_slist_append(headers.get(), "content-type:");
    headers.release();
    headers.reset(grown);
  }
  if (request.body_fd >= 0) {
    // curl would otherwise wait up to a second for a "100 Continue" before a large body
    curl_slist* grown = curl_slist_append(headers.get(), "expect:");
    if (grown == nullptr) return fail("out of memory");
    headers.release();
    headers.reset(grown);
  }
  HttpAnswer answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for time-outs, which do not suit a process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary answer with its 3xx status and headers.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  // read_body gets the address of this copy, so it must live until curl_easy_perform returns.
  int body_fd = request.body_fd;
  if (request.method == "POST" && body_fd >= 0) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_body);
    curl_easy_setopt(c, CURLOPT_READDATA, &body_fd);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // The size goes before COPYPOSTFIELDS, because curl copies that many bytes during that call.
    // Without it curl would measure with strlen and cut a body at its first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode code = curl_easy_perform(c);
  // Only a failed transfer ends here; a 404 or 503 is a complete answer, and the caller judges its
  // status.
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

constexpr HttpClientPart kPart{.send = send};

}  // namespace

}  // namespace korvel

// Found by the name in kHttpClientEntry; the table is a constant, so the pointer holds as long as
// this library stays loaded.
const korvel::HttpClientPart* korvel_http_client_part() { return &korvel::kPart; }
