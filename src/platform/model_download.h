// Fetches the embedding model's files from the public model hub into the
// local cache folder.
//
// Files fetched, from the hub's repository BAAI/bge-small-en-v1.5 at its main
// revision: onnx/model.onnx (the ONNX export) and tokenizer.json (vocabulary
// and normaliser settings). They land in <cache>/BAAI--bge-small-en-v1.5/ with
// the same relative paths.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

// The hub's base URL: $KORVEL_MODEL_HUB_URL when set and not empty (tests
// point it at a loopback server), else the public hub.
std::string model_hub_url();

// Checks a downloaded file before it is renamed into place: `file` is its
// name in the model folder ("onnx/model.onnx", "tokenizer.json"), `path` the
// complete temporary file. An error keeps the file out of the cache.
using ModelFileCheck = std::function<Status(std::string_view file, const std::filesystem::path& path)>;

// Makes sure every model file is in the cache below `cache_dir` and returns
// the model's folder there. Missing files are downloaded to a temporary name,
// flushed to disk, checked with `check` (when given: an HTTP 200 answer may
// be a proxy's or a portal's page) and renamed into place only then, so a
// broken download never looks cached. Progress goes to standard error only.
// Fails with "model download: <url>: <detail>" and leaves no partial file
// behind.
[[nodiscard]] Result<std::filesystem::path> ensure_model_files(const std::filesystem::path& cache_dir,
                                                               const ModelFileCheck& check = {});

// Whether `error` (from ensure_model_files) is a failure to fetch a file
// from the hub: no network, the hub out of reach or refusing, an answer that
// is not the model. What the user can mend by checking the connection; a
// failure to write the cache folder is not one.
bool is_model_fetch_failure(const Error& error);

// The model's folder below `cache_dir` when every model file is cached there
// (nothing is downloaded); none otherwise.
std::optional<std::filesystem::path> cached_model_folder(const std::filesystem::path& cache_dir);

// Removes the cached model files below `cache_dir` (a cached model that does
// not load), so that the next ensure_model_files downloads them again.
// Failures are ignored: the next load fails again and tries again.
void forget_model_files(const std::filesystem::path& cache_dir);

}  // namespace korvel
