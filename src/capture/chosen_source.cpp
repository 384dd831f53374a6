#include "capture/chosen_source.h"

namespace korvel {

Guarded<std::optional<ChosenSource>>& chosen_source_slot() {
  // Never destroyed: a late picker answer may still reach it at exit.
  static auto* slot = new Guarded<std::optional<ChosenSource>>();
  return *slot;
}

std::optional<ChosenSource> take_chosen_source() {
  auto slot = chosen_source_slot().lock();
  if (!slot) return std::nullopt;  // poisoned: no source
  std::optional<ChosenSource> taken = std::move(**slot);
  (*slot)->reset();
  return taken;
}

void clear_chosen_source() {
  auto slot = chosen_source_slot().lock();
  if (slot) (*slot)->reset();  // a poisoned slot stays as it is
}

}  // namespace korvel
