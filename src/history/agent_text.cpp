#include "history/agent_text.h"

#include <array>

#include "base/text.h"

namespace korvel {
namespace {

// Prefixes that well-known services put in front of the access tokens they
// issue. A token that starts with one and carries at least 16 more
// characters (and a digit) is taken for a credential.
constexpr std::array<std::string_view, 18> kTokenPrefixes = {
    "sk-",    "sk-ant-", "sk_live_", "ghp_",  "gho_", "ghu_", "ghs_", "ghr_",  "github_pat_",
    "glpat-", "xoxb-",   "xoxp-",    "xapp-", "AKIA", "ASIA", "AIza", "ATATT", "dapi",
};
constexpr size_t kMinCharsAfterPrefix = 16;

constexpr std::array<std::string_view, 7> kSecretWords = {
    "key", "token", "secret", "password", "passwd", "bearer", "credential",
};

constexpr std::array<std::string_view, 3> kDropPrefixes = {
    "[Image",
    "[Request interrupted",
    "# AGENTS.md instructions",
};

unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

bool is_dropped(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() == '<') return true;
  for (auto prefix : kDropPrefixes) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

// The URL password pass of clean_agent_text (after trimming and the drop
// test, before the token pass): URL passwords, piece by piece, each piece ending just after a
// white-space character so that all white space stays where it was.
std::string redact_urls(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = white_space_at(text, i);
    i += n == 0 ? 1 : n;
    if (n > 0) {
      out += redact_url_credentials(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) out += redact_url_credentials(text.substr(start));
  return out;
}

bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '+' || c == '/' || c == '=' || c == '.';
}

bool has_digit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

bool has_letter(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

bool looks_like_service_token(std::string_view s) {
  for (auto prefix : kTokenPrefixes) {
    if (s.starts_with(prefix) && s.size() >= prefix.size() + kMinCharsAfterPrefix) return true;
  }
  return false;
}

// The look-back of the token scan: the two tokens before the current one and
// the separator text since the last token.
struct ScanContext {
  std::string_view previous;
  std::string_view before_previous;
  bool have_previous = false;
  bool have_before_previous = false;
  bool separator_has_colon = false;
};

bool near_secret_name(const ScanContext& ctx) {
  return (ctx.have_previous && is_secret_key_name(ctx.previous)) ||
         (ctx.have_before_previous && is_secret_key_name(ctx.before_previous));
}

// Writes the token, or what replaces it, to `out`.
void write_token(std::string_view token, const ScanContext& ctx, std::string& out) {
  bool digit = has_digit(token);
  if (digit && looks_like_service_token(token)) {
    out += kRedacted;
    return;
  }
  size_t eq = token.find('=');
  if (eq != std::string_view::npos && eq + 1 < token.size()) {
    std::string_view name = token.substr(0, eq);
    std::string_view value = token.substr(eq + 1);
    if (is_secret_key_name(name) || (digit && looks_like_service_token(value))) {
      out.append(name).append("=").append(kRedacted);
      return;
    }
  }
  if (near_secret_name(ctx)) {
    bool assigned = ctx.separator_has_colon || (ctx.have_previous && ctx.previous.ends_with('='));
    if ((token.size() >= 32 && digit) || (assigned && token.size() >= 8 && digit && has_letter(token))) {
      out += kRedacted;
      return;
    }
  }
  out += token;
}

// The token pass of clean_agent_text, its last: known service tokens and the
// values of secret-named assignments, in one left-to-right pass over tokens
// and separators.
std::string redact_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ScanContext ctx;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(byte_at(text, i))) {
      if (text[i] == ':') ctx.separator_has_colon = true;
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_token_char(byte_at(text, i))) ++i;
    std::string_view token = text.substr(start, i - start);
    write_token(token, ctx, out);
    ctx.before_previous = ctx.previous;
    ctx.have_before_previous = ctx.have_previous;
    ctx.previous = token;
    ctx.have_previous = true;
    ctx.separator_has_colon = false;
  }
  return out;
}

}  // namespace

bool is_secret_key_name(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto secret : kSecretWords) {
    if (lower.find(secret) != std::string::npos) return true;
  }
  return false;
}

std::string redact_url_credentials(std::string_view piece) {
  size_t scheme = piece.find("://");
  if (scheme == std::string_view::npos) return std::string(piece);
  size_t rest = scheme + 3;
  size_t at = piece.find('@', rest);
  if (at == std::string_view::npos) return std::string(piece);
  size_t colon = piece.substr(rest, at - rest).find(':');
  if (colon == std::string_view::npos) return std::string(piece);
  colon += rest;
  std::string out(piece.substr(0, colon + 1));
  out.append(kRedacted);
  out.append(piece.substr(at));
  return out;
}

std::optional<std::string> clean_agent_text(std::string_view text) {
  std::string_view trimmed = trim_white(text);
  if (is_dropped(trimmed)) return std::nullopt;
  std::string urls_done = redact_urls(trimmed);
  return redact_tokens(urls_done);
}

}  // namespace korvel
