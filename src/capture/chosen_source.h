// The source a call captures besides the microphone, as the user picked it:
// kept in one process-wide slot from the pick until a call start takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "platform/screen_target.h"

namespace korvel {

struct ChosenSource {
  std::string kind;                        // "screen", "window", "tab", "app" or "source"
  std::string label;                       // what the pages show
  std::optional<std::string> tab_title;    // kind "tab": the window title at the pick, untrimmed
  std::optional<std::uint32_t> window_id;  // kinds "window" and "tab"
  ScreenTarget target;                     // what the stream reads
  std::uint32_t width = 0;                 // content size in pixels
  std::uint32_t height = 0;
};

// The chosen-source slot. Lock order: after the capture state, before the
// detection lock. Held only for a copy or a swap.
Guarded<std::optional<ChosenSource>>& chosen_source_slot();

// Takes the slot's content out, leaving it empty; none when empty or when
// its lock is poisoned.
std::optional<ChosenSource> take_chosen_source();

// Empties the slot (a microphone-only call discards the pick); a poisoned
// lock leaves it as it is.
void clear_chosen_source();

}  // namespace korvel
