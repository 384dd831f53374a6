/*
 * Checks whether a newer version is offered and proves that the offered package was signed with
 * the configured key. The check runs in a fixed order: ask the endpoint, compare versions, compare
 * origins, download, verify. Each step can end it, so nothing is downloaded for a version that is
 * not newer or for an address elsewhere. The package stays in memory and is dropped afterwards;
 * the caller gets only its description.
 */
#include "shell/update_check.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <vector>

#include "base/base64.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "service/http.h"

namespace korvel {
namespace {

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  // The raw key must be exactly 32 bytes, otherwise OpenSSL returns null and the check below
  // answers false.
  Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                       key.size()),
           EVP_PKEY_free);
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; naming a digest here makes
  // the initialisation fail.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match: OpenSSL answers 0 for a wrong signature and may answer a negative number
  // for other errors, which must not pass as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
             nullptr);
  digest.resize(size);
  return digest;
}

// scheme://host[:port] of a URL, or "".
std::string origin_of(const std::string& url) {
  static const std::regex origin(R"(^(https?://[^/?#]+))", std::regex::icase);
  std::smatch m;
  return std::regex_search(url, m, origin) ? m[1].str() : std::string();
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Status verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view bytes) {
  // Both decoded texts must stay alive for the whole function, because the lines taken from them
  // below are views.
  const std::string key_file = base64_decode(pubkey_b64), sig_file = base64_decode(signature_b64);
  const auto key_lines = non_empty_line_views(key_file);
  const auto sig_lines = non_empty_line_views(sig_file);
  if (key_lines.size() < 2) return fail("the update key is not a minisign public key");
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) {
    return fail("the update signature is not a minisign signature");
  }
  const std::string key = base64_decode(key_lines[1]);
  const std::string sig = base64_decode(sig_lines[1]);
  const std::string global = base64_decode(sig_lines[3]);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte public key, hence
  // the offsets 2 and 10 used below.
  if (key.size() != 42 || key.substr(0, 2) != "Ed") return fail("the update key is not an Ed25519 key");
  // The signature line has the same head, 2 + 8 bytes, followed by a 64-byte signature; the global
  // signature is the bare 64 bytes.
  if (sig.size() != 74 || global.size() != 64) return fail("the update signature has the wrong size");
  const std::string algorithm = sig.substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the update signature uses an unknown algorithm");
  if (sig.substr(2, 8) != key.substr(2, 8)) return fail("the update was signed with another key");
  const std::string public_key = key.substr(10);
  // In the "ED" form the signature covers the 64-byte BLAKE2b hash of the package, in the "Ed"
  // form the package itself.
  const std::string message = algorithm == "ED" ? blake2b512(bytes) : std::string(bytes);
  if (!ed25519_verify(public_key, sig.substr(10), message)) return fail("the update's signature does not verify");
  const std::string trusted(sig_lines[2].substr(std::string_view("trusted comment: ").size()));
  // The global signature covers the first signature's 64 bytes followed by the comment's text
  // without its prefix, which binds the comment to this one package.
  if (!ed25519_verify(public_key, global, sig.substr(10) + trusted)) {
    return fail("the update's trusted comment is not signed");
  }
  return {};
}

std::string update_url(const AppConfig& config) {
  std::string url = config.updater.endpoint;
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", "x86_64");
  replace_all(url, "{{current_version}}", config.version);
  return url;
}

bool newer_version(std::string_view offered, std::string_view current) {
  static const std::regex semver(R"(^v?(\d+)\.(\d+)\.(\d+)(?:[-+].*)?$)");
  // Parts are compared as digit strings, so a part too large for any
  // integer type still compares, and by its value.
  auto parse = [](std::string_view text, std::vector<std::string>& out) {
    std::smatch m;
    std::string s(text);
    if (!std::regex_match(s, m, semver)) return false;
    for (int i = 1; i <= 3; ++i) {
      std::string part = m[i].str();
      // Leading zeros go, but one digit stays: "007" becomes "7", and for "000" the search finds
      // nothing, so the minimum is 2 and "0" remains.
      part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));
      out.push_back(std::move(part));
    }
    return true;
  };
  std::vector<std::string> a, b;
  if (!parse(offered, a) || !parse(current, b)) return false;
  for (size_t i = 0; i < 3; ++i) {
    // Without leading zeros the longer number is the larger one, so 1.10.0 beats 1.9.3 because
    // "10" has two digits and "9" one. Equal lengths make the text comparison below a numeric one.
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

bool checks_for_updates(const AppConfig& config) { return !config.updater.pubkey.empty(); }

Result<Json> check_for_update(const AppConfig& config) {
  if (!checks_for_updates(config)) return fail(kNoUpdateChecks);
  HttpRequest ask;
  ask.url = update_url(config);
  auto answer = http_send(ask);
  if (!answer) {
    // The transport's own error goes to the log; the page gets a plain sentence instead.
    launch_log("updater: " + answer.error().message);
    return fail("Can't reach Korvel's service. Check your connection.");
  }
  if (answer->status == 204) return Json();
  if (answer->status < 200 || answer->status > 299)
    return fail("The update check failed (" + status_line(answer->status) + ").");
  auto offer = parse_json(answer->body);
  // The type of each field is checked before it is read, since the conversions to string further
  // down throw on any other type. Notes and date are optional and are not checked here.
  if (!offer || !offer->is_object() || !offer->contains("version") || !(*offer)["version"].is_string() ||
      !offer->contains("url") || !(*offer)["url"].is_string() || !offer->contains("signature") ||
      !(*offer)["signature"].is_string()) {
    return fail("The update service answered something Korvel does not understand.");
  }
  const std::string version = (*offer)["version"];
  if (!newer_version(version, config.version)) return Json();
  // Updates come from the maker's service only, never from an address the
  // answer names elsewhere.
  const std::string url = (*offer)["url"];
  // Origins are compared as text, so a port written out on one side only, or a different letter
  // case, counts as another address. The test for empty refuses an offer that is not http or
  // https, even if the endpoint had no origin either.
  if (origin_of(url).empty() || origin_of(url) != origin_of(ask.url)) {
    return fail("The update is offered from another address, so it was not fetched.");
  }
  HttpRequest fetch;
  fetch.url = url;
  fetch.timeout = std::chrono::minutes(5);
  auto package = http_send(fetch);
  if (!package || package->status < 200 || package->status > 299) return fail("The update could not be downloaded.");
  // Verification needs the complete body, so it runs after the download and before any success is
  // answered.
  if (auto ok = verify_minisign(config.updater.pubkey, (*offer)["signature"].get<std::string>(), package->body); !ok) {
    launch_log("updater: " + ok.error().message);
    return fail("The update's signature did not verify, so it was not used.");
  }
  // A missing or non-text field becomes null, so the answer has the same three keys whatever the
  // service left out.
  auto text = [&](const char* key) {
    return offer->contains(key) && (*offer)[key].is_string() ? (*offer)[key] : Json();
  };
  return Json{{"version", version}, {"notes", text("notes")}, {"date", text("pub_date")}};
}

}  // namespace korvel
