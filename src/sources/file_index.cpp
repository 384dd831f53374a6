#include "sources/file_index.h"

#include <chrono>
#include <system_error>

#include <openssl/evp.h>

#include "base/json.h"
#include "base/savepoint.h"
#include "base/text.h"
#include "local/index_db.h"

namespace korvel {
namespace {

// SHA-256 looked up once: a context set up with EVP_sha256() looks the
// algorithm up again every time, a cost beside hashing a small file.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept to the end of the process
  return fetched != nullptr ? fetched : EVP_sha256();
}

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_algorithm(), nullptr) != 1) ok_ = false;
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) {
    if (ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) ok_ = false;
  }

  // The digest in hex; the empty text when OpenSSL failed (it does not for
  // SHA-256 short of running out of memory).
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return {};
    return hex_lower(std::span<const std::uint8_t>(digest, length));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = true;
};

Status insert_chunk(Db& index, std::int64_t file, std::int64_t ord, const Chunk& chunk, const Vector& vector) {
  auto blob = quantise_vector(vector);
  auto insert = index.cached(
      "INSERT INTO chunks (file, ord, label, anchor, line_start, line_end, vec) VALUES (?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) return std::unexpected(insert.error());
  (*insert)->bind_all(file, ord, chunk.label, chunk.anchor, static_cast<std::int64_t>(chunk.line_start),
                      static_cast<std::int64_t>(chunk.line_end));
  (*insert)->bind_blob(7, blob.data(), blob.size());
  if (auto st = (*insert)->run(); !st) return st;
  std::int64_t row = index.last_insert_rowid();
  auto fts = index.cached("INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)");
  if (!fts) return std::unexpected(fts.error());
  (*fts)->bind_all(row, chunk.text);
  return (*fts)->run();
}

Result<std::vector<std::string>> first_column(Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    if (stmt.is_null(0)) return fail("index: a files row has no path");
    out.push_back(stmt.text(0));
  }
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

Status store_file_chunks(Db& index, const std::filesystem::path& root, std::string_view source_kind,
                         std::string_view path, std::string_view hash, const std::vector<Chunk>& chunks,
                         std::vector<Vector> vectors) {
  Savepoint group(index, "file_chunks");
  if (auto st = group.begin(); !st) return st;
  // On any failure below, the group rolls back as it goes out of scope.
  if (auto st = write_file_rows(index, root.string(), source_kind, path, hash, chunks, vectors); !st) return st;
  return group.release();
}

Status delete_file_index(Db& index, std::string_view path) {
  // A process killed between the steps must not leave chunks without their
  // full-text rows: no later pass sees them (the file's hash is unchanged).
  Savepoint group(index, "file_rows");
  if (auto st = group.begin(); !st) return st;
  if (auto st = delete_file_rows(index, path); !st) return st;
  return group.release();
}

Status write_file_rows(Db& index, std::string_view root, std::string_view source_kind, std::string_view path,
                       std::string_view hash, const std::vector<Chunk>& chunks, const std::vector<Vector>& vectors) {
  if (auto st = delete_file_rows(index, path); !st) return st;
  auto insert = index.cached("INSERT OR REPLACE INTO files (path, root, hash, source_kind) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(insert.error());
  (*insert)->bind_all(path, lossy_utf8(root), hash, source_kind);
  if (auto st = (*insert)->run(); !st) return st;
  std::int64_t file = index.last_insert_rowid();
  for (std::size_t i = 0; i < chunks.size() && i < vectors.size(); ++i) {
    if (auto inserted = insert_chunk(index, file, static_cast<std::int64_t>(i), chunks[i], vectors[i]); !inserted) {
      return inserted;
    }
  }
  return {};
}

Status delete_file_rows(Db& index, std::string_view path) {
  static constexpr std::string_view kSteps[] = {
      "DELETE FROM chunks_fts WHERE rowid IN (SELECT c.rowid FROM chunks c JOIN files f ON f.id = c.file WHERE "
      "f.path = ?1)",
      "DELETE FROM chunks WHERE file IN (SELECT id FROM files WHERE path = ?1)",
      "DELETE FROM files WHERE path = ?1",
  };
  // Every step finds its rows through the files row: without one there is
  // nothing to delete. Worth asking first, since a delete from the full-text
  // table inside a transaction makes it write its pending terms out.
  auto known = index.cached("SELECT 1 FROM files WHERE path = ?1");
  if (!known) return std::unexpected(known.error());
  (*known)->bind(1, path);
  auto row = (*known)->step();
  (void)(*known)->reset();  // the step's own error is answered below
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  for (auto sql : kSteps) {
    auto stmt = index.cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, path);
    if (auto st = (*stmt)->run(); !st) return st;
  }
  return {};
}

Result<std::vector<std::string>> indexed_paths_below(Db& index, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  // '0' is the byte after '/': the range holds exactly the texts that start
  // with "<folder>/", compared byte-wise, and it can use the path index.
  std::string low = std::string(folder) + "/", high = std::string(folder) + "0";
  if (folder == "/") low = "/", high = "0";
  auto stmt = index.prepare("SELECT path FROM files WHERE path > ?1 AND path < ?2 ORDER BY path");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(low, high);
  return first_column(*stmt);
}

Result<std::string> root_digest(Db& index, const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  std::string root_text = lossy_utf8((ec ? root : canonical).string());
  auto stmt = index.prepare("SELECT path, hash FROM files WHERE root = ?1 ORDER BY path");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, root_text);
  Sha256 digest;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (stmt->is_null(0) || stmt->is_null(1)) return fail("index: a files row of " + root_text + " cannot be read");
    digest.update(stmt->text(0));
    digest.update(":");
    digest.update(stmt->text(1));
    digest.update("\n");
  }
  return digest.hex();
}

std::string unix_secs_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(secs.count() < 0 ? 0 : secs.count());
}

Status save_root(Db& index, std::string_view path, std::string_view source_kind, std::string_view merkle,
                 std::string_view indexed_at) {
  return index.execute("INSERT OR REPLACE INTO roots (path, source_kind, merkle, indexed_at) VALUES (?1, ?2, ?3, ?4)",
                       path, source_kind, merkle, indexed_at);
}

Status save_root_digest(Db& index, std::string_view path, std::string_view source_kind, std::string_view merkle) {
  return index.execute(
      "INSERT INTO roots (path, source_kind, merkle) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(path) DO UPDATE SET source_kind = excluded.source_kind, merkle = excluded.merkle",
      path, source_kind, merkle);
}

Status mark_root_indexed(Db& index, std::string_view path, std::string_view indexed_at) {
  return index.execute("UPDATE roots SET indexed_at = ?2 WHERE path = ?1", path, indexed_at);
}

Result<std::vector<std::string>> indexed_paths_not_seen(Db& index, std::string_view root,
                                                        const std::unordered_set<std::string>& seen) {
  auto stmt = index.prepare("SELECT path FROM files WHERE root = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, root);
  auto paths = first_column(*stmt);
  if (!paths) return paths;
  std::erase_if(*paths, [&](const std::string& p) { return seen.contains(p); });
  return paths;
}

}  // namespace korvel
