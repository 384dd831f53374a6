// Handing files and settings panes to the desktop (Linux: xdg-open and the
// GNOME settings application). Every program is started from a fixed
// argument vector; nothing reaches a shell.
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvel {

// Opens `path` with the user's default application for it (`xdg-open path`)
// and returns without waiting. Fails with the start error's text when
// xdg-open cannot be started.
[[nodiscard]] Status open_path(const std::filesystem::path& path);

// A web link handed to the user's browser (`xdg-open url`), not waited for:
// xdg-open may run as long as the browser it starts.
class LinkOpening {
 public:
  explicit LinkOpening(std::shared_future<int> ended) : ended_(std::move(ended)) {}
  // True once xdg-open has ended with a failure (no browser is set up, or it
  // refused the link); false while it runs and after it ended well.
  bool failed() const;

 private:
  std::shared_future<int> ended_;  // its wait status
};

// Starts opening `url`. Fails with the start error's text when xdg-open
// cannot be started.
[[nodiscard]] Result<LinkOpening> open_link(const std::string& url);

// The settings panes the application asks for, by their fixed names.
inline constexpr std::string_view kPaneScreenCapture = "Privacy_ScreenCapture";
inline constexpr std::string_view kPaneMicrophone = "Privacy_Microphone";
inline constexpr std::string_view kPaneAllFiles = "Privacy_AllFiles";

// The command that shows the desktop's nearest equivalent of a known pane
// (a GNOME Settings panel); none for any other text.
std::optional<std::vector<std::string>> settings_command(std::string_view pane);

// Starts a settings command. Fails with the start error's text when it cannot
// be started, or "Linux refused to open <command>" when it ends with a
// non-zero status within a short grace period; a settings window that stays
// open counts as success and is left running.
[[nodiscard]] Status run_settings_command(const std::vector<std::string>& argv);

}  // namespace korvel
