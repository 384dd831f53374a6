// The events the application sends to its pages (emit_event and the shell's
// emit_to): each written once, here, with the shape of its payload as the
// pages read it (a shape of web/src/bridge/shapes.ts, "X[]" for a list of X,
// or "boolean", "text", "number", "null", as a command's answer is declared).
// The pages' contract (web/src/bridge/commands.gen.ts) is written from
// kPageEvents, so a page listening to a misspelt name fails to compile, and
// the pages' listenEvent checks each payload against its shape.
#pragma once

#include <array>
#include <string_view>

namespace korvel {

// A page event: only the constants below make one, and emit_event takes
// nothing else. A transport that sends it reads it as its name.
struct PageEvent {
  std::string_view name;
  std::string_view payload;  // its shape

  constexpr operator std::string_view() const { return name; }
};

// A call's status for the panel: its line of text.
inline constexpr PageEvent kPanelEvent{"panel", "text"};
// The import jobs, the whole registry as serialize_import_jobs writes it.
inline constexpr PageEvent kIndexEvent{"index", "ImportJob[]"};
// Up to five 20 ms chunks of the microphone's audio: Base64 text.
inline constexpr PageEvent kVoiceAudioEvent{"voice-audio", "text"};
// The microphone's audio has ended.
inline constexpr PageEvent kVoiceEndedEvent{"voice-ended", "null"};
// The quick-ask field was shown (true) or hidden (false).
inline constexpr PageEvent kFieldShownEvent{"field-shown", "boolean"};
// The quick-ask shortcut went down (true) or up (false).
inline constexpr PageEvent kFieldKeyEvent{"field-key", "boolean"};
// The today window was shown: true.
inline constexpr PageEvent kTodayShownEvent{"today-shown", "boolean"};
// The quick-ask shortcut in use, as the shell operation field.shortcut
// answers it.
inline constexpr PageEvent kFieldShortcutEvent{"field-shortcut", "ShortcutState"};
// Escape asks to silence the spoken answer.
inline constexpr PageEvent kFieldHushEvent{"field-hush", "null"};
// Today's events were forgotten, from whichever window: true.
inline constexpr PageEvent kTimelineForgottenEvent{"timeline-forgotten", "boolean"};

// Every event above: the pages may listen to these and no others.
inline constexpr std::array kPageEvents = {
    kPanelEvent,    kIndexEvent,      kVoiceAudioEvent,    kVoiceEndedEvent, kFieldShownEvent,
    kFieldKeyEvent, kTodayShownEvent, kFieldShortcutEvent, kFieldHushEvent,  kTimelineForgottenEvent,
};

}  // namespace korvel
