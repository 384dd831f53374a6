// Handing files and settings panes to the desktop (Linux: xdg-open and the
// GNOME settings application). Every program is started from a fixed
// argument vector; nothing reaches a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvel {

// Opens `path` with the user's default application for it (`xdg-open path`)
// and returns without waiting. Fails with the start error's text when
// xdg-open cannot be started.
[[nodiscard]] Status open_path(const std::filesystem::path& path);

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
