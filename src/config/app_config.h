// The application's built-in configuration: identity, the configured windows,
// the shell operations the pages may call, the update source and the speech
// program's place. Constants only; nothing is read from disk.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// An operation of the shell itself that a page may call: its name and the
// shape of its answer as the pages read it (a shape of
// web/src/bridge/shapes.ts, or "boolean", "text", "number", "null", as a
// command's answer is declared). Read as its name.
struct ShellOperationSpec {
  std::string_view name;
  std::string_view answer;

  constexpr operator std::string_view() const { return name; }
};

// Every operation of the shell itself that a page may call, each written
// once, here: the shell's bodies are in shell/desktop_part/shell_operations.h,
// and the pages' contract (web/src/bridge/commands.gen.ts) is written from
// this list, so a page asking a misspelt one fails to compile and shellOp
// checks each answer against its shape.
inline constexpr std::array<ShellOperationSpec, 11> kShellOperations = {{
    {"app.version", "text"},
    {"window.hide", "null"},
    {"window.startDragging", "null"},
    {"dialog.openFolder", "PickedFolder"},
    {"opener.openUrl", "null"},
    {"opener.reveal", "null"},
    {"updater.check", "UpdateCheck"},
    {"updater.install", "null"},
    {"process.relaunch", "null"},
    {"field.shortcut", "ShortcutState"},
    {"field.speaking", "null"},
}};

// The quick-ask shortcut until the user sets another, in the accelerator
// form (platform/desktop_part/accelerator.h); the pages' contract carries it
// as defaultShortcut.
inline constexpr std::string_view kDefaultFieldShortcut = "Alt+Space";

// One page window. Sizes are logical pixels; 0 means "none".
struct WindowSpec {
  std::string label;  // "panel", "today", "field": how the code and the pages find it
  std::string page;   // the built-in page, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;      // shown when created
  bool decorations = true;  // title bar and window buttons
  bool resizable = true;
  bool transparent = false;   // the window and its web view draw no background
  bool hidden_title = false;  // the title names the window but is not drawn
};

struct UpdaterConfig {
  // The update address; "{{target}}", "{{arch}}" and "{{current_version}}"
  // are filled in before each check.
  std::string endpoint;
  // The Base64 text of the signing key's public-key file (two lines: an
  // untrusted comment, then the key). A build setting; empty when the build
  // carries none, and then no update is ever used.
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;                     // "Korvel"
  std::string version;                          // KORVEL_VERSION, the build's project version
  std::string identifier;                       // "com.vantromel.korvel"; also the single-instance name
  std::string program_name;                     // "korvel"
  std::vector<WindowSpec> windows;              // created at start, in this order
  std::vector<std::string> capability_windows;  // windows whose pages may call shell operations
  std::vector<std::string> shell_operations;    // the operations those pages may call
  std::vector<std::string> opener_schemes;      // URL schemes a page may open: http, https, mailto, tel
  UpdaterConfig updater;
  std::string speech_program;  // file name beside the executable: "korvel-stt"
};

// The configuration, built from constants. Checks its own constants (the
// version is a semantic version, the update address a URL) and ends the
// process through the panic hook when one is broken: that is a broken build.
AppConfig build_app_config();

// The window settings of `label` in `config`, or null.
const WindowSpec* find_window(const AppConfig& config, const std::string& label);

}  // namespace korvel
