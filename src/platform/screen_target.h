// What a screen grabber reads (platform/desktop_part/screen_capture.h): a
// display, a window or an application, as the source a call captures keeps
// it (capture/chosen_source.h).
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// What a grabber reads.
struct ScreenTarget {
  enum class Kind { kDisplay, kWindow, kApplication } kind = Kind::kDisplay;
  int screen = 0;            // kDisplay
  std::uint32_t window = 0;  // kWindow
  std::string wm_class;      // kApplication: WM_CLASS class part
};

}  // namespace korvel
