// Choosing what a call captures: the command side of the source picker. The
// picker itself (a small window listing displays, windows and applications)
// runs wherever its presenter says; its outcome comes back on a one-answer
// channel, is turned into a ChosenSource and kept in the chosen-source slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/channel.h"
#include "capture/chosen_source.h"

namespace korvel {

// What the user picked, as the picker describes it.
struct PickedWindow {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> wm_class;  // WM_CLASS class part; none when unknown
};
struct PickedDisplay {
  int screen = 0;
};
struct PickedApplication {
  std::string wm_class;
  std::optional<std::string> name;
};
struct PickedNothing {};  // a pick that names no window, display or application
struct PickerPick {
  std::variant<PickedWindow, PickedDisplay, PickedApplication, PickedNothing> what;
  double width = 0;  // content size in pixels (as the picker measured it)
  double height = 0;
};
struct PickerCancelled {};
// Picked, cancelled, or a failure text.
using PickerOutcome = std::variant<PickerPick, PickerCancelled, Error>;

// The one answer a capture_choose waits for.
struct PickedSource {
  std::string kind;
  std::string label;
};
using PickerAnswer = std::variant<PickedSource, PickerCancelled, Error>;
using PickerReply = Sender<PickerAnswer>;

// Whether windows of this WM_CLASS class are browser tabs (exact match).
bool is_browser_class(std::string_view wm_class);

// Turns an outcome into the chosen source, stores it and sends the answer.
// A cancel or failure leaves the slot alone; so does a source narrower or
// lower than 2 pixels ("That source has no visible area. Choose another
// window or screen.") and a poisoned slot lock.
void on_picker_result(const PickerReply& reply, PickerOutcome outcome);

// Shows the picker and, some time later and on any thread, calls
// on_picker_result with `reply`. Fails when the picker cannot be shown.
using PickerPresenter = std::function<Status(PickerReply reply)>;

// Opens the picker and waits up to `limit` for its answer: {kind, label},
// null when cancelled, or the error text ("Source selection timed out. Try
// again." when no answer came in time or the picker dropped its reply).
[[nodiscard]] Result<Json> capture_choose(std::chrono::steady_clock::duration limit = std::chrono::seconds(120));

// {kind, label} of the chosen source, or null.
Json capture_source();

}  // namespace korvel
