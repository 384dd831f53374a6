/*
 * Converts between bytes and Base64 text with OpenSSL's block functions, using a buffer sized in
 * advance and then trimmed.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace korvel {

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and the extra byte takes the terminating
  // zero EVP_EncodeBlock writes: 4 bytes need 4 * 2 + 1 = 9, trimmed to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return {};
  // the block decoder counts the padding's zero bytes
  const std::size_t pad = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  // "QQ==" decodes to n = 3, and taking off 2 leaves the single byte "A".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace korvel
