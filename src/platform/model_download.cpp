#include "platform/model_download.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

namespace korvel {
namespace {

constexpr const char* kRepository = "BAAI/bge-small-en-v1.5";
constexpr const char* kCacheFolder = "BAAI--bge-small-en-v1.5";
// The files fetched, relative to the repository and to the cache folder.
constexpr std::array<const char*, 2> kModelFiles = {"onnx/model.onnx", "tokenizer.json"};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Download {
  std::FILE* out = nullptr;
  std::string name;
  curl_off_t shown = -1;  // megabytes last shown
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  return std::fwrite(data, size, count, d->out) * size;
}

int show_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  curl_off_t mb = now / (1 << 20);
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
  if (status >= 400) return text + "the server answered HTTP " + std::to_string(status);
  return text + (detail[0] != '\0' ? detail : curl_easy_strerror(rc));
}

// Fetches `url` into the open file; fails with a sentence naming the URL.
Status fetch(const std::string& url, Download& d) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("model download: cannot start the HTTP client");
  std::array<char, CURL_ERROR_SIZE> detail{};
  bool plain_http = url.rfind("http://", 0) == 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);  // the hub redirects large files to its file store
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);  // give up on a transfer stalled for a minute
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvel/" KORVEL_VERSION);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, show_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (d.shown >= 0) std::fputc('\n', stderr);
  if (rc != CURLE_OK) return fail(curl_failure(url, rc, detail.data(), status));
  return {};
}

// Downloads one file to a temporary name beside `target` and renames it into
// place only when the transfer and the write both completed, the bytes are on
// disk and `check` accepts the file.
Status download_file(const std::string& url, const std::filesystem::path& target, const std::string& name,
                     const ModelFileCheck& check) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(errno_error(target.parent_path().string(), ec.value()).message);
  auto temp = target;
  temp += ".part-" + std::to_string(::getpid());
  Download d;
  d.name = name;
  d.out = std::fopen(temp.c_str(), "wb");
  if (d.out == nullptr) return fail(errno_error(temp.string(), errno).message);
  auto fetched = fetch(url, d);
  // On disk before the rename, or a crash could leave a cut file in its place.
  bool synced = std::fflush(d.out) == 0 && ::fsync(::fileno(d.out)) == 0;
  if (fetched && !synced) fetched = fail(errno_error(temp.string(), errno).message);
  bool closed = std::fclose(d.out) == 0;
  if (fetched && !closed) fetched = fail(errno_error(temp.string(), errno).message);
  if (fetched && check) {
    if (auto usable = check(name, temp); !usable) {
      fetched =
          fail("model download: " + url + ": the answer is not a usable model file (" + usable.error().message + ")");
    }
  }
  if (fetched) {
    std::filesystem::rename(temp, target, ec);
    if (ec) fetched = fail(errno_error(target.string(), ec.value()).message);
  }
  if (!fetched) std::filesystem::remove(temp, ec);  // a failed removal leaves only a .part file, never a cached one
  return fetched;
}

}  // namespace

std::string model_hub_url() {
  const char* env = std::getenv("KORVEL_MODEL_HUB_URL");
  std::string url = env != nullptr && *env != '\0' ? env : "https://huggingface.co";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::filesystem::path> ensure_model_files(const std::filesystem::path& cache_dir, const ModelFileCheck& check) {
  auto folder = cache_dir / kCacheFolder;
  for (const char* file : kModelFiles) {
    auto target = folder / file;
    if (std::filesystem::is_regular_file(target)) continue;  // renamed into place only when complete
    std::string url = model_hub_url() + "/" + kRepository + "/resolve/main/" + file;
    auto done = download_file(url, target, file, check);
    if (!done) return std::unexpected(done.error());
  }
  return folder;
}

std::optional<std::filesystem::path> cached_model_folder(const std::filesystem::path& cache_dir) {
  auto folder = cache_dir / kCacheFolder;
  for (const char* file : kModelFiles)
    if (!std::filesystem::is_regular_file(folder / file)) return std::nullopt;
  return folder;
}

void forget_model_files(const std::filesystem::path& cache_dir) {
  std::error_code ignored;  // what cannot be removed fails to load again, and is tried again
  for (const char* file : kModelFiles) std::filesystem::remove(cache_dir / kCacheFolder / file, ignored);
}

}  // namespace korvel
