// The entry of the model download's transfer (libcurl) in the part `net`
// (korvel-net.so, with the HTTP client, service/net_part/).
// platform/model_download.cpp loads it on the first download.
#pragma once

#include <cstdio>
#include <string>

#include "base/part.h"
#include "base/result.h"

namespace korvel {

// What the transfer does; ensure_model_files reaches it through this table.
struct ModelFetchPart {
  // Fetches `url` (following the hub's redirects) into the open file `out`,
  // showing the progress of `name` on standard error. Fails with
  // "model download: <url>: <detail>".
  Status (*fetch)(const std::string& url, std::FILE* out, const std::string& name);
};

inline constexpr PartEntry kModelFetchEntry = {"net", "korvel_model_fetch_part"};

}  // namespace korvel

extern "C" {
// Hands out the transfer's table.
__attribute__((visibility("default"))) const korvel::ModelFetchPart* korvel_model_fetch_part();
}
