// The events the application sends to its pages (emit_event and the shell's
// emit_to): each name written once, here, with what its payload holds. The
// pages' contract (web/src/bridge/commands.gen.ts) is written from
// kPageEvents, so a page listening to a misspelt name fails to compile.
#pragma once

#include <array>
#include <string_view>

namespace korvel {

// A call's status for the panel: its line of text, a JSON string.
inline constexpr std::string_view kPanelEvent = "panel";
// The import jobs, the whole registry as serialize_import_jobs writes it.
inline constexpr std::string_view kIndexEvent = "index";
// Up to five 20 ms chunks of the microphone's audio: Base64 text.
inline constexpr std::string_view kVoiceAudioEvent = "voice-audio";
// The microphone's audio has ended: null.
inline constexpr std::string_view kVoiceEndedEvent = "voice-ended";
// The quick-ask field was shown (true) or hidden (false).
inline constexpr std::string_view kFieldShownEvent = "field-shown";
// The quick-ask shortcut went down (true) or up (false).
inline constexpr std::string_view kFieldKeyEvent = "field-key";
// The today window was shown: true.
inline constexpr std::string_view kTodayShownEvent = "today-shown";
// The quick-ask shortcut in use, as the shell operation field.shortcut
// answers it: {accelerator, working, why}.
inline constexpr std::string_view kFieldShortcutEvent = "field-shortcut";
// Escape asks to silence the spoken answer: null.
inline constexpr std::string_view kFieldHushEvent = "field-hush";
// Today's events were forgotten, from whichever window: true.
inline constexpr std::string_view kTimelineForgottenEvent = "timeline-forgotten";

// Every event above: the pages may listen to these and no others.
inline constexpr std::array kPageEvents = {
    kPanelEvent,    kIndexEvent,      kVoiceAudioEvent,    kVoiceEndedEvent, kFieldShownEvent,
    kFieldKeyEvent, kTodayShownEvent, kFieldShortcutEvent, kFieldHushEvent,  kTimelineForgottenEvent,
};

}  // namespace korvel
