/*
 * Assembles the built-in settings from constants and build macros, then checks the version and
 * update address before returning them. A failed check throws std::logic_error, so no caller
 * receives a broken configuration.
 */
#include "config/app_config.h"

#include <regex>
#include <stdexcept>

#include "service/requests.h"

#ifndef KORVEL_UPDATE_PUBKEY
#define KORVEL_UPDATE_PUBKEY ""
#endif

namespace korvel {
namespace {

// Fields not set here keep the WindowSpec defaults, so both windows are decorated and resizable.
std::vector<WindowSpec> configured_windows() {
  WindowSpec panel;
  panel.label = "panel";
  panel.page = "index.html";
  panel.title = "Korvel";
  panel.width = 420;
  panel.height = 700;
  panel.min_width = 380;
  panel.min_height = 560;
  panel.visible = true;
  panel.hidden_title = true;

  WindowSpec today;
  today.label = "today";
  today.page = "today.html";
  today.title = "Today";
  today.width = 520;
  today.height = 640;
  today.min_width = 380;
  today.min_height = 420;
  today.visible = false;
  return {panel, today};
}

// A broken constant is a broken build: it must not start.
void check(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("built-in configuration: ") + what);
}

}  // namespace

AppConfig build_app_config() {
  AppConfig config;
  config.product_name = "Korvel";
  config.version = KORVEL_VERSION;
  config.identifier = "com.vantromel.korvel";
  config.program_name = "korvel";
  config.windows = configured_windows();
  // "field" is allowed here although configured_windows does not hold it, so find_window returns
  // null for it on this configuration.
  config.capability_windows = {"field", "panel", "today"};
  for (const auto& operation : kShellOperations) config.shell_operations.emplace_back(operation.name);
  config.opener_schemes = {"http", "https", "mailto", "tel"};
  config.updater.endpoint = built_in_service_url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  config.updater.pubkey = KORVEL_UPDATE_PUBKEY;
  config.speech_program = "korvel-stt";

  // Three plain numbers without leading zeros: 1.20.3 passes, 1.02.3 and 1.2.3-beta do not.
  static const std::regex semver(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  check(std::regex_match(config.version, semver), "the version is not a semantic version");
  // Needs a host and no white space; the unfilled {{...}} placeholders pass as part of the path.
  static const std::regex url(R"(^https?://[^/\s]+(/\S*)?$)");
  check(std::regex_match(config.updater.endpoint, url), "the update address is not a URL");
  return config;
}

// The pointer refers into config.windows: it must not outlive the config or a change to that
// vector.
const WindowSpec* find_window(const AppConfig& config, const std::string& label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace korvel
