// The built pages, compiled into the executable at build time: every file of
// the page build, found by its path ("/index.html", "/assets/...").
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvel {

struct Asset {
  std::string_view path;    // starts with "/"
  std::string_view bytes;   // the file as built
  std::string_view sha256;  // of the bytes, lower-case hex, computed at build time
};

// Every built-in file, sorted by path (generated at build time).
std::span<const Asset> built_in_assets();

// The file at `path` (exact match), or null.
const Asset* find_asset(std::string_view path);

// The MIME type for a path, by its extension ("application/octet-stream"
// for one we do not know).
std::string mime_type(std::string_view path);

// The content-security policy every page is served with. `service_url` is the
// service's base address, which the pages call themselves (HTTPS and its
// websocket); empty allows no outside address.
std::string content_security_policy(std::string_view service_url);

}  // namespace korvel
