// The example bank's vectors kept beside the store (example-vectors.bin), so
// that opening the store does not load the model to embed the ~800 seed
// sentences and every stored correction again.
//
// The file is trusted only when its key equals the current one (the model's
// identity, see EmbeddingModel::identity, and the digest of the seed text)
// and its checksum matches its bytes; anything else is computed afresh and
// the file written again.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "local/text_embedder.h"

namespace korvel {

struct KeptBankVectors {
  std::string key;
  std::vector<Vector> seeds;              // the seed texts embedded in one call, in seed order
  std::map<std::string, Vector> singles;  // a stored example's text, embedded on its own
};

// The key kept vectors must carry for the model `identity` and the current
// seed text.
std::string bank_vectors_key(const std::string& identity);

// The kept vectors in `file` when it carries `key`. Fails when the file is
// missing, damaged (wrong length, wrong checksum) or made for another key.
[[nodiscard]] Result<KeptBankVectors> read_bank_vectors(const std::filesystem::path& file, const std::string& key);

// Replaces `file` atomically with `kept`. Fails with "<path>: <reason>".
[[nodiscard]] Status write_bank_vectors(const std::filesystem::path& file, const KeptBankVectors& kept);

}  // namespace korvel
