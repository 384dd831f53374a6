// Moment detection: whether a final sentence of a call is a question or a
// claim of the other side, or a promise of the user, decided with the
// example bank, the known-terms dictionary and the call detection state.
//
// Locks: detect_segment takes the call detection lock, the dictionary lock
// and the bank lock together (in that order), releases them, and only then
// takes the timeline (store) lock alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "calls/session_messages.h"
#include "local/event.h"
#include "local/example.h"
#include "local/store.h"

namespace korvel {

enum class MomentKind { kQuestion, kClaim, kPromise };

// "question", "claim", "promise".
std::string_view moment_kind_name(MomentKind kind);

struct DetectedMoment {
  std::string id;  // "e-" followed by the segment id
  MomentKind kind = MomentKind::kQuestion;
  std::vector<Entity> entities;  // the known terms of the text, as found
};

// Classifies one final segment of the call `session_id`. No moment for a
// partial segment, a text of fewer than 4 words, kind none, or a kind the
// speaker may not say: questions and claims only from them (or any side in
// a microphone-only call), promises only from me, and only in a
// microphone-only call or within 45000 ms of the end of the other side's
// last final segment. Every final segment updates the detection state
// (them: when it was last heard). For a kept call the moment is written as
// a timeline event (id, kind, the call's project, actor, text; source call,
// ref the session id). Fails with the embedding's, the clock query's or the
// event insert's error text, or with kPoisonedLock; an embedding failure
// leaves the detection state untouched.
[[nodiscard]] Result<std::optional<DetectedMoment>> detect_segment(Store& store, const FinalSegment& segment,
                                                                   const std::string& session_id);

// Resets the call detection state for a new call (the call start, under the
// detection lock): no other side heard yet, no turns, microphone-only as
// given. Fails with kPoisonedLock.
[[nodiscard]] Status reset_detection(Store& store, bool microphone_only);

// SQLite's current UTC time as "%Y-%m-%dT%H:%M:%SZ". Requires: the timeline lock.
[[nodiscard]] Result<std::string> now_iso_utc(Db& timeline);

// True only when the call has a sessions row whose keep is not 0; no row or
// any failure answers false. Requires: the timeline lock.
bool session_keep(Db& timeline, const std::string& session_id);

// "me" or "them".
std::string_view speaker_text(Speaker speaker);

}  // namespace korvel
