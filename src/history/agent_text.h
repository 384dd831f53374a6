// Cleaning of message texts taken from coding-agent transcripts.
//
// Every user or assistant message that the agent readers keep passes through
// `clean_agent_text`: agent machinery (injected tags, image placeholders,
// interruption markers, instruction files) is dropped, and whatever looks like
// a credential is replaced by "[redacted]". Pure functions: no state, no
// configuration, no logging.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The text that stands in for a removed credential.
inline constexpr std::string_view kRedacted = "[redacted]";

// Returns nothing when the message is to be dropped whole (empty after
// trimming, or starting with "<", "[Image", "[Request interrupted" or
// "# AGENTS.md instructions"); otherwise the trimmed text with URL passwords,
// known service tokens and the values of secret-named assignments replaced by
// "[redacted]". The result never has leading or trailing white space
// (Unicode White_Space); white space inside it is kept exactly.
std::optional<std::string> clean_agent_text(std::string_view text);

// Returns `piece` unchanged, or with the text between the first ":" and the
// first "@" after the first "://" replaced by "[redacted]" when all three are
// present in that order.
std::string redact_url_credentials(std::string_view piece);

// True when the word, lower-cased in ASCII, contains "key", "token",
// "secret", "password", "passwd", "bearer" or "credential".
bool is_secret_key_name(std::string_view word);

}  // namespace korvel
