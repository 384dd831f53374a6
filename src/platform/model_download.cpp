#include "platform/model_download.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/net_part/model_fetch_part.h"

namespace korvel {
namespace {

constexpr const char* kRepository = "BAAI/bge-small-en-v1.5";
constexpr const char* kCacheFolder = "BAAI--bge-small-en-v1.5";
// The files fetched, relative to the repository and to the cache folder.
constexpr std::array<const char*, 2> kModelFiles = {"onnx/model.onnx", "tokenizer.json"};

// Fetches `url` into the open file; fails with a sentence naming the URL.
Status fetch(const std::string& url, std::FILE* out, const std::string& name) {
  // The transfer's part, loaded on the first download.
  static const auto part = part_table<ModelFetchPart>(kModelFetchEntry);
  if (!part) return fail("model download: the HTTP client", part.error());
  return (*part)->fetch(url, out, name);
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
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) return fail(errno_error(temp.string(), errno).message);
  auto fetched = fetch(url, out, name);
  // On disk before the rename, or a crash could leave a cut file in its place.
  bool synced = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  if (fetched && !synced) fetched = fail(errno_error(temp.string(), errno).message);
  bool closed = std::fclose(out) == 0;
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

bool is_model_fetch_failure(const Error& error) {
  // Every failure of a transfer, or of the check of what it brought, names
  // the file's address on the hub.
  return error.message.starts_with("model download: " + model_hub_url() + "/");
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
