/*
 * Saves example embeddings to one binary file and loads them back, so that they need not be
 * computed again. Writing builds the whole content in memory, ends it with a digest and replaces
 * the file in one step. Reading checks the magic line and the digest before it parses, then
 * refuses a key other than the caller's. Both sides follow the same field order, so a change to
 * one needs the same change in the other.
 */
#include "local/bank_vectors.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "local/file_digest.h"
#include "local/seed_examples.h"
#include "platform/atomic_file.h"

namespace korvel {
namespace {

// Layout: the magic line; the key (u32 length, bytes); the seed vectors
// (u32 count, u32 length, floats); the single vectors (u32 count, then each
// u32 text length, text, u32 length, floats); the SHA-256 of everything
// before it, as 64 hex digits. Numbers and floats in the machine's order:
// the key names the processor family anyway.
constexpr std::string_view kMagic = "korvel example vectors 1\n";
constexpr std::size_t kDigestLength = 64;

void put_u32(std::string& out, std::size_t n) {
  // Lengths and counts must fit 32 bits, as the cast keeps only the low 32.
  const auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_vector(std::string& out, const Vector& v) {
  put_u32(out, v.size());
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, text.size());
  out.append(text);
}

// Reads the layout front to back; every read checks the bytes are there.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool u32(std::size_t& n) {
    std::uint32_t v = 0;
    if (rest_.size() < sizeof v) return false;
    // Copied rather than read through a pointer, since a number after a text may start at any
    // address.
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    n = v;
    return true;
  }
  bool text(std::string& out) {
    std::size_t n = 0;
    if (!u32(n) || rest_.size() < n) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool vector(Vector& out) {
    std::size_t n = 0;
    // Dividing avoids an overflow of n * sizeof(float), and testing before resize keeps a false
    // length from allocating memory: 10 bytes left hold 10 / 4 = 2 floats, so n = 3 is refused.
    if (!u32(n) || rest_.size() / sizeof(float) < n) return false;
    out.resize(n);
    std::memcpy(out.data(), rest_.data(), n * sizeof(float));
    rest_.remove_prefix(n * sizeof(float));
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string bank_vectors_key(const std::string& identity) {
  // Any edit to the seed text changes the key, so the kept single vectors are given up together
  // with the seeds'.
  return identity + "seeds sha256 " + bytes_sha256(seed_examples_text()) + "\n";
}

Result<KeptBankVectors> read_bank_vectors(const std::filesystem::path& file, const std::string& key) {
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view all(*bytes);
  // The size test also keeps the subtraction in the next line from wrapping below zero.
  if (all.size() < kMagic.size() + kDigestLength || !all.starts_with(kMagic)) return fail(file.string() + ": damaged");
  const std::string_view body = all.substr(0, all.size() - kDigestLength);
  if (bytes_sha256(body) != all.substr(body.size())) return fail(file.string() + ": damaged");
  Reader in(body.substr(kMagic.size()));
  KeptBankVectors kept;
  std::size_t seeds = 0, singles = 0;
  if (!in.text(kept.key)) return fail(file.string() + ": damaged");
  // Compared only after the digest matched, so an intact file for another model is reported as
  // such and not as damaged.
  if (kept.key != key) return fail(file.string() + ": made for another model or other seeds");
  if (!in.u32(seeds)) return fail(file.string() + ": damaged");
  kept.seeds.resize(seeds);
  for (auto& v : kept.seeds)
    if (!in.vector(v)) return fail(file.string() + ": damaged");
  if (!in.u32(singles)) return fail(file.string() + ": damaged");
  for (std::size_t i = 0; i < singles; ++i) {
    std::string text;
    Vector v;
    if (!in.text(text) || !in.vector(v)) return fail(file.string() + ": damaged");
    kept.singles.emplace(std::move(text), std::move(v));
  }
  // Bytes left over mean that the content does not follow this layout, even though the digest
  // matched.
  if (!in.done()) return fail(file.string() + ": damaged");
  return kept;
}

Status write_bank_vectors(const std::filesystem::path& file, const KeptBankVectors& kept) {
  std::string out(kMagic);
  put_text(out, kept.key);
  put_u32(out, kept.seeds.size());
  for (const auto& v : kept.seeds) put_vector(out, v);
  put_u32(out, kept.singles.size());
  for (const auto& [text, v] : kept.singles) {
    put_text(out, text);
    put_vector(out, v);
  }
  // The digest is computed before it is appended, so it covers everything up to itself, as
  // read_bank_vectors expects.
  out += bytes_sha256(out);
  return replace_file_atomically(file, out);
}

}  // namespace korvel
