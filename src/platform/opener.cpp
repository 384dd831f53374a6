#include "platform/opener.h"

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/process.h"
#include "base/text.h"

namespace korvel {
namespace {

// There is no per-application screen-capture or file-access permission on
// an X11 desktop; GNOME's application permissions panel is the nearest place
// a user would look. The microphone has its own privacy panel.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPanels = {{
    {kPaneScreenCapture, "applications"},
    {kPaneMicrophone, "microphone"},
    {kPaneAllFiles, "applications"},
}};

// GNOME Settings keeps running while its window is open, so it is not waited
// for to the end: a refusal shows as an early failing exit.
constexpr auto kSettingsGrace = std::chrono::milliseconds(1500);

}  // namespace

Status open_path(const std::filesystem::path& path) {
  auto started = start_detached_process({"xdg-open", path.string()});
  if (!started) return std::unexpected(started.error());
  return {};
}

bool LinkOpening::failed() const {
  if (ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  const int status = ended_.get();
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

Result<LinkOpening> open_link(const std::string& url) {
  auto started = start_detached_process({"xdg-open", url});
  if (!started) return std::unexpected(started.error());
  return LinkOpening(std::move(*started));
}

std::optional<std::vector<std::string>> settings_command(std::string_view pane) {
  for (const auto& [name, panel] : kPanels) {
    if (name == pane) return std::vector<std::string>{"gnome-control-center", std::string(panel)};
  }
  return std::nullopt;
}

Status run_settings_command(const std::vector<std::string>& argv) {
  auto started = start_detached_process(argv);
  if (!started) return std::unexpected(started.error());
  if (started->wait_for(kSettingsGrace) != std::future_status::ready) return {};  // still showing: fine
  const int status = started->get();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail("Linux refused to open " + join(argv, " "));
}

}  // namespace korvel
