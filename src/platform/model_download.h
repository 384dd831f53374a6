// Fetches the embedding model's files from the public model hub into the
// local cache folder.
//
// Files fetched, from the hub's repository BAAI/bge-small-en-v1.5 at its main
// revision: onnx/model.onnx (the ONNX export) and tokenizer.json (vocabulary
// and normaliser settings). They land in <cache>/BAAI--bge-small-en-v1.5/ with
// the same relative paths.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace korvel {

// The hub's base URL: $KORVEL_MODEL_HUB_URL when set and not empty (tests
// point it at a loopback server), else the public hub.
std::string model_hub_url();

// Makes sure every model file is in the cache below `cache_dir` and returns
// the model's folder there. Missing files are downloaded to a temporary name
// and renamed into place only when complete, so a broken download never
// looks cached. Progress goes to standard error only. Fails with
// "model download: <url>: <detail>" and leaves no partial file behind.
[[nodiscard]] Result<std::filesystem::path> ensure_model_files(const std::filesystem::path& cache_dir);

}  // namespace korvel
