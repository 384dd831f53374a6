// The model download's transfer, on libcurl (ModelFetchPart in
// model_fetch_part.h).
#include "platform/model_download.h"
#include "platform/net_part/model_fetch_part.h"

#include <array>
#include <cstdio>
#include <mutex>

#include <curl/curl.h>

namespace korvel {
namespace {

// Downloads one URL into a file the caller has already opened, blocking until the transfer ends,
// and turns a failure into a sentence that names the URL. While curl_easy_perform runs, curl calls
// write_body and show_progress, which share the Download on fetch's stack. The caller keeps
// ownership of the FILE, which may hold partial data after a failure and unflushed data after a
// success.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Download {
  std::FILE* out = nullptr;
  std::string name;
  curl_off_t shown = -1;  // megabytes last shown
};

// Returns the bytes taken; a short write gives fewer than curl offered, which makes curl abort the
// transfer with a write error.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  return std::fwrite(data, size, count, d->out) * size;
}

int show_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  curl_off_t mb = now / (1 << 20);
  // Redraws only when the whole megabyte changes: 5.5 MB gives 5, and stays silent until 6. The
  // initial -1 lets 0 be shown. Returning non-zero would abort the transfer.
  if (mb == d->shown) return 0;
  d->shown = mb;
  if (total > 0) {
    std::fprintf(stderr, "\rkorvel: downloading %s: %lld of %lld MB", d->name.c_str(), static_cast<long long>(mb),
                 static_cast<long long>(total / (1 << 20)));
  } else {
    std::fprintf(stderr, "\rkorvel: downloading %s: %lld MB", d->name.c_str(), static_cast<long long>(mb));
  }
  return 0;
}

std::string curl_failure(const std::string& url, CURLcode rc, const char* detail, long status) {
  std::string text = "model download: " + url + ": ";
  // An HTTP error status wins over curl's text; without a response the status is 0 and curl's
  // detail is used.
  if (status >= 400) return text + "the server answered HTTP " + std::to_string(status);
  return text + (detail[0] != '\0' ? detail : curl_easy_strerror(rc));
}

Status fetch(const std::string& url, std::FILE* out, const std::string& name) {
  init_curl_once();
  Download d{.out = out, .name = name};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("model download: cannot start the HTTP client");
  std::array<char, CURL_ERROR_SIZE> detail{};
  // A download begun over https must not be redirected to plain http; one begun over http may use
  // either.
  bool plain_http = url.rfind("http://", 0) == 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);  // the hub redirects large files to its file store
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  // Without this, a 404 page would be written to the file and reported as success.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);  // give up on a transfer stalled for a minute
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvel/" KORVEL_VERSION);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  // Progress is off by default, and show_progress would never be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, show_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Must be read before the cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Ends the progress line, which was redrawn with carriage returns, if one was shown.
  if (d.shown >= 0) std::fputc('\n', stderr);
  if (rc != CURLE_OK) return fail(curl_failure(url, rc, detail.data(), status));
  return {};
}

constexpr ModelFetchPart kPart{.fetch = fetch};

}  // namespace

}  // namespace korvel

const korvel::ModelFetchPart* korvel_model_fetch_part() { return &korvel::kPart; }
