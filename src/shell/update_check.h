// The update check: asks the maker's service whether a newer version exists
// and verifies the offered package's signature before anything of it is used.
// Linux builds check only; the package manager installs.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/app_config.h"

namespace korvel {

// Verifies a minisign signature of `bytes`. `pubkey_b64` is the Base64 text of
// the public-key file (comment line, key line); `signature_b64` the Base64
// text of the signature file (comment, signature, trusted comment, global
// signature). Both the plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512)
// forms are accepted; the key ids must match and the trusted comment must be
// signed too. Fails with the reason.
[[nodiscard]] Status verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                                     std::string_view bytes);

// The update address for this computer: the configured endpoint with
// "{{target}}" = "linux", "{{arch}}" = the processor ("x86_64") and
// "{{current_version}}" = the version.
std::string update_url(const AppConfig& config);

// True when `offered` ("1.2.3", a leading "v" allowed) is a newer semantic
// version than `current`; false for anything unparsable.
bool newer_version(std::string_view offered, std::string_view current);

// Why a build without an update key never checks; the settings page shows it.
inline constexpr const char* kNoUpdateChecks =
    "This build of Korvel has no update key, so it does not check for updates.";

// False for a build without an update key: it cannot verify an update, so it
// never asks for one.
bool checks_for_updates(const AppConfig& config);

// Asks the update address. Answers null when there is no newer version (the
// service answers 204, or a version that is not newer); otherwise downloads
// the package named in the answer ({version, notes, pub_date, url,
// signature}) from the service's own host, verifies its signature with the
// configured key and answers {version, notes, date}. Fails with a sentence a
// page may show: kNoUpdateChecks, the service unreachable, an answer of
// the wrong shape, a package from another host, or a signature that does not
// verify (the package is then dropped unused).
[[nodiscard]] Result<Json> check_for_update(const AppConfig& config);

}  // namespace korvel
