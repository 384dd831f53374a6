#include "shell/assets.h"

#include <algorithm>
#include <map>

namespace korvel {

const Asset* find_asset(std::string_view path) {
  auto all = built_in_assets();
  auto it =
      std::lower_bound(all.begin(), all.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != all.end() && it->path == path ? &*it : nullptr;
}

std::string mime_type(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html"},  {".js", "text/javascript"},    {".css", "text/css"},     {".json", "application/json"},
      {".png", "image/png"},   {".svg", "image/svg+xml"},     {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".webp", "image/webp"}, {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = types.find(path.substr(dot)); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view service_url) {
  std::string connect = "'self'";
  if (!service_url.empty()) {
    std::string base(service_url);
    connect += " " + base;
    // the voice conversation speaks a websocket to the same service
    if (base.starts_with("https://"))
      connect += " wss://" + base.substr(8);
    else if (base.starts_with("http://"))
      connect += " ws://" + base.substr(7);
  }
  // Only the built-in scripts run; styles may be inline (the components set
  // style attributes); images and audio may come from data and blob URLs the
  // pages make themselves.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src " +
         connect + "; object-src 'none'; base-uri 'self'; form-action 'none'";
}

}  // namespace korvel
