/*
 * Carries one source choice from request to answer. capture_choose opens a channel, gives its
 * sending end to a presenter and waits; on_picker_result turns the outcome into a ChosenSource,
 * stores it in the shared slot and sends back only kind and label. Results of the built-in window
 * pass through outcome_of first. The slot outlives the exchange: capture_source reads it later,
 * and a cancel, an error or a pick that is too small leaves its earlier content in place.
 */
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/source_picker_test_hooks.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "base/text.h"
#include "platform/desktop_part/source_picker_window.h"

namespace korvel {
namespace {

constexpr const char* kNoArea = "That source has no visible area. Choose another window or screen.";
constexpr const char* kTimedOut = "Source selection timed out. Try again.";

// Browsers on Linux, by the class part of WM_CLASS their windows carry.
constexpr std::string_view kBrowserClasses[] = {
    "Google-chrome", "Chromium", "chromium", "Brave-browser", "firefox", "Firefox", "firefox-esr", "Microsoft-edge",
};

std::mutex presenter_mu;
PickerPresenter* presenter = nullptr;  // guarded by presenter_mu; null: the built-in window

// Truncation toward zero into 32 bits: negative and NaN give 0, too large
// gives the largest value.
std::uint32_t pixel_side(double v) {
  // The test is negated because NaN fails every comparison: `v <= 0` would let it reach the cast,
  // which is undefined for NaN and for values out of range.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool has_non_white(std::string_view text) { return !trim_white(text).empty(); }

ChosenSource describe(const PickerPick& pick) {
  ChosenSource source;
  if (const auto* w = std::get_if<PickedWindow>(&pick.what)) {
    source.window_id = w->id;
    source.target = {ScreenTarget::Kind::kWindow, 0, w->id, {}};
    source.label = w->title && !w->title->empty() ? *w->title : "Untitled";
    const bool browser = w->wm_class && is_browser_class(*w->wm_class);
    // A browser window with a blank title stays a "window", so tab_title is set only together with
    // the kind "tab".
    if (browser && w->title && has_non_white(*w->title)) {
      source.kind = "tab";
      source.tab_title = *w->title;
    } else {
      source.kind = "window";
    }
  } else if (const auto* d = std::get_if<PickedDisplay>(&pick.what)) {
    source.kind = "screen";
    source.label = "Entire screen";
    source.target = {ScreenTarget::Kind::kDisplay, d->screen, 0, {}};
  } else if (const auto* a = std::get_if<PickedApplication>(&pick.what)) {
    source.kind = "app";
    source.label = a->name.value_or("");
    source.target = {ScreenTarget::Kind::kApplication, 0, 0, a->wm_class};
  } else {
    // The pick holds none of the three kinds; target keeps its default.
    source.kind = "source";
    source.label = "Selected source";
  }
  source.width = pixel_side(pick.width);
  source.height = pixel_side(pick.height);
  return source;
}

PickerOutcome outcome_of(Result<std::optional<PickerChoice>> result) {
  // Two layers are unwrapped: a failed result is an error, a successful but empty one means the
  // user cancelled.
  if (!result) return result.error();
  if (!*result) return PickerCancelled{};
  const PickerChoice& c = **result;
  PickerPick pick;
  pick.width = c.width;
  pick.height = c.height;
  switch (c.kind) {
    case PickerChoice::Kind::kDisplay:
      pick.what = PickedDisplay{c.screen};
      break;
    case PickerChoice::Kind::kWindow:
      pick.what = PickedWindow{c.window.id, c.window.title,
                               c.window.wm_class.empty() ? std::nullopt : std::optional(c.window.wm_class)};
      break;
    case PickerChoice::Kind::kApplication:
      pick.what = PickedApplication{c.wm_class, c.app_name};
      break;
  }
  return pick;
}

Status present_picker_window(PickerReply reply) {
  // The callback holds its own copy of reply, so it can still answer after this function has
  // returned.
  return show_source_picker_window(
      [reply](Result<std::optional<PickerChoice>> result) { on_picker_result(reply, outcome_of(std::move(result))); });
}

Json source_json(const std::string& kind, const std::string& label) {
  Json j = Json::object();
  j["kind"] = kind;
  j["label"] = label;
  return j;
}

}  // namespace

bool is_browser_class(std::string_view wm_class) {
  // Whole names are compared, case included: "Firefox" and "firefox" match because both are
  // listed, "google-chrome" does not.
  for (std::string_view name : kBrowserClasses) {
    if (name == wm_class) return true;
  }
  return false;
}

void on_picker_result(const PickerReply& reply, PickerOutcome outcome) {
  if (std::holds_alternative<PickerCancelled>(outcome)) {
    reply.send(PickerCancelled{});
    return;
  }
  if (auto* error = std::get_if<Error>(&outcome)) {
    reply.send(*error);
    return;
  }
  ChosenSource source = describe(std::get<PickerPick>(outcome));
  // Sides are already truncated here: 1.9 x 800 becomes 1 x 800 and is refused. stream_output_size
  // would otherwise raise such a side to 2.
  if (source.width < 2 || source.height < 2) {
    reply.send(Error{kNoArea});
    return;
  }
  // Taken before source is moved into the slot, which empties its strings of any dependable value.
  PickedSource picked{source.kind, source.label};
  {
    auto slot = chosen_source_slot().lock();
    if (!slot) {
      reply.send(Error{kPoisonedLock});
      return;
    }
    **slot = std::move(source);
  }
  // The slot changes before the answer, so a pick that comes after the
  // waiting side gave up still counts.
  reply.send(std::move(picked));
}

// A choice already under way keeps its own copy of the earlier presenter. Installing an empty one
// brings back the built-in window.
void install_source_picker(PickerPresenter p) {
  std::lock_guard<std::mutex> l(presenter_mu);
  delete presenter;
  presenter = new PickerPresenter(std::move(p));
}

Result<Json> capture_choose(std::chrono::steady_clock::duration limit) {
  auto [reply, answers] = make_channel<PickerAnswer>();
  PickerPresenter present;
  {
    // Copied under the lock and called after its release, so a slow presenter does not block
    // install_source_picker.
    std::lock_guard<std::mutex> l(presenter_mu);
    if (presenter != nullptr) present = *presenter;
  }
  if (!present) present = present_picker_window;
  if (Status st = present(std::move(reply)); !st) return fail(st.error().message);
  std::optional<PickerAnswer> answer;
  // The limit starts once the presenter has returned. Any status but kItem is reported as a
  // timeout.
  if (answers.recv_until(std::chrono::steady_clock::now() + limit, answer) != RecvStatus::kItem) {
    return fail(kTimedOut);
  }
  if (const auto* picked = std::get_if<PickedSource>(&*answer)) return source_json(picked->kind, picked->label);
  if (std::holds_alternative<PickerCancelled>(*answer)) return Json(nullptr);
  return fail(std::get<Error>(*answer).message);
}

Json capture_source() {
  auto slot = chosen_source_slot().lock();
  // Null stands both for nothing chosen yet and for a slot that could not be locked.
  if (!slot || !(*slot)->has_value()) return Json(nullptr);
  return source_json((**slot)->kind, (**slot)->label);
}

}  // namespace korvel
