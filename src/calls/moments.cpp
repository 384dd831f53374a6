#include "calls/moments.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "calls/call_rows.h"
#include "local/bank.h"
#include "local/dictionary.h"
#include "local/embedding.h"

namespace korvel {
namespace {

// A promise by me counts when it starts less than this long after the other
// side last stopped speaking.
constexpr std::int64_t kPromiseWindowMs = 45001;

// The kind a classification may end with: a moment kind or none.
enum class Candidate { kQuestion, kClaim, kPromise, kNone };

Candidate candidate_of(ExampleKind kind) {
  switch (kind) {
    case ExampleKind::kQuestion:
      return Candidate::kQuestion;
    case ExampleKind::kClaim:
      return Candidate::kClaim;
    case ExampleKind::kPromise:
      return Candidate::kPromise;
    default:
      return Candidate::kNone;
  }
}

// Words are the non-empty pieces between Unicode White_Space characters.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = decode_utf8(text, at, length);
    const bool white = is_white_space(c);
    if (!white && !in_word) ++words;
    in_word = !white;
    at += std::max<std::size_t>(length, 1);
  }
  return words;
}

// A key whose signed order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// The best-scored kind, ties kept in the order question, claim, promise, none;
// none when nothing could be scored.
Candidate best_kind(const ExampleBank& bank, const Vector& centred, Speaker speaker) {
  auto scores = score_kinds(bank, centred, speaker);
  std::stable_sort(scores.begin(), scores.end(),
                   [](const auto& a, const auto& b) { return total_order_key(a.second) > total_order_key(b.second); });
  return scores.empty() ? Candidate::kNone : candidate_of(scores.front().first);
}

bool accepted(Candidate kind, const FinalSegment& segment, const CallDetection& state) {
  const bool microphone_only = state.flag != 0;
  switch (kind) {
    case Candidate::kQuestion:
    case Candidate::kClaim:
      return segment.speaker == Speaker::kThem || microphone_only;
    case Candidate::kPromise: {
      if (segment.speaker != Speaker::kMe) return false;
      if (microphone_only) return true;
      if (!state.them_last_spoke_ms) return false;
      // wide arithmetic: extreme times from the service must not wrap
      const __int128 gap = static_cast<__int128>(segment.start_ms) - *state.them_last_spoke_ms;
      return gap < kPromiseWindowMs;
    }
    case Candidate::kNone:
      return false;
  }
  return false;
}

void record_segment(CallDetection& state, const FinalSegment& segment) {
  if (segment.speaker == Speaker::kThem) state.them_last_spoke_ms = segment.end_ms;
  if (state.last_speaker && *state.last_speaker != segment.speaker) ++state.turns;
  state.last_speaker = segment.speaker;
}

struct Classified {
  std::optional<MomentKind> kind;  // none: no moment
  std::vector<Entity> entities;
};

// Classification proper, with the detection, dictionary and bank locks held.
Result<Classified> classify(EmbeddingModel& model, const FinalSegment& segment, const CallDetection& state,
                            const Dictionary& dictionary, const ExampleBank& bank) {
  Classified out;
  if (count_words(segment.text) < 4) return out;
  out.entities = find_terms(dictionary, segment.text);
  auto vector = embed_one(model, "", segment.text);
  if (!vector) return std::unexpected(vector.error());
  const Vector centred = centre_query(bank, *vector);
  Candidate kind = best_kind(bank, centred, segment.speaker);
  if (auto exact = find_exact(bank, segment.text, segment.speaker)) kind = candidate_of(bank.examples[*exact].kind);
  if (accepted(kind, segment, state)) out.kind = static_cast<MomentKind>(kind);
  return out;
}

EventKind event_kind(MomentKind kind) {
  switch (kind) {
    case MomentKind::kQuestion:
      return EventKind::kQuestion;
    case MomentKind::kClaim:
      return EventKind::kClaim;
    case MomentKind::kPromise:
      return EventKind::kPromise;
  }
  return EventKind::kNote;
}

std::optional<std::string> call_project(Db& timeline, const std::string& session_id) {
  auto stmt = timeline.cached("SELECT project FROM sessions WHERE id = ?1");
  if (!stmt) return std::nullopt;  // no project is the documented fallback
  (*stmt)->bind(1, session_id);
  auto row = (*stmt)->step();
  std::optional<std::string> project;
  if (row && *row) project = (*stmt)->optional_text(0);
  (void)(*stmt)->reset();  // a failed step was already answered
  return project;
}

// Writes the moment's timeline row for a kept call. Requires: the timeline lock.
Status write_moment_event(Db& timeline, const DetectedMoment& moment, const FinalSegment& segment,
                          const std::string& session_id) {
  if (!session_keep(timeline, session_id)) return {};
  Event event;
  event.id = moment.id;
  event.project = call_project(timeline, session_id);
  auto ts = now_iso_utc(timeline);
  if (!ts) return std::unexpected(ts.error());
  event.ts = *ts;
  event.kind = event_kind(moment.kind);
  event.actor = segment.speaker == Speaker::kMe ? Actor::kMe : Actor::kThem;
  event.text = segment.text;
  return insert_call_event(timeline, session_id, event);
}

}  // namespace

std::string_view moment_kind_name(MomentKind kind) {
  switch (kind) {
    case MomentKind::kQuestion:
      return "question";
    case MomentKind::kClaim:
      return "claim";
    case MomentKind::kPromise:
      return "promise";
  }
  return "question";
}

std::string_view speaker_text(Speaker speaker) { return speaker == Speaker::kMe ? "me" : "them"; }

Result<std::optional<DetectedMoment>> detect_segment(Store& store, const FinalSegment& segment,
                                                     const std::string& session_id) {
  Classified found;
  {
    // Lock order: detection, dictionary, bank (released in reverse below).
    auto state = store.calls.lock();
    if (!state) return std::unexpected(state.error());
    auto dictionary = store.dictionary.lock();
    if (!dictionary) return std::unexpected(dictionary.error());
    auto bank = store.bank.lock();
    if (!bank) return std::unexpected(bank.error());
    if (!segment.is_final) return std::optional<DetectedMoment>();
    auto classified = classify(*store.model, segment, **state, **dictionary, **bank);
    if (!classified) return std::unexpected(classified.error());  // the state stays as it was
    found = std::move(*classified);
    bank->unlock();
    dictionary->unlock();
    // The state is recorded under the detection lock alone, as a step of its own.
    state->unlock();
    auto again = store.calls.lock();
    if (!again) return std::unexpected(again.error());
    record_segment(**again, segment);
  }
  if (!found.kind) return std::optional<DetectedMoment>();
  DetectedMoment moment{"e-" + segment.id, *found.kind, std::move(found.entities)};
  auto timeline = store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  if (auto st = write_moment_event(**timeline, moment, segment, session_id); !st) return std::unexpected(st.error());
  return std::optional<DetectedMoment>(std::move(moment));
}

Status reset_detection(Store& store, bool microphone_only) {
  auto state = store.calls.lock();
  if (!state) return std::unexpected(state.error());
  **state = CallDetection{};
  (*state)->flag = microphone_only ? 1 : 0;
  return {};
}

Result<std::string> now_iso_utc(Db& timeline) {
  auto stmt = timeline.cached("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now')");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Query returned no rows");
  std::string ts = (*stmt)->text(0);
  (void)(*stmt)->reset();  // the row was read: nothing left to fail
  return ts;
}

bool session_keep(Db& timeline, const std::string& session_id) {
  auto stmt = timeline.cached("SELECT keep FROM sessions WHERE id = ?1");
  if (!stmt) return false;  // any failure reads as not kept
  (*stmt)->bind(1, session_id);
  auto row = (*stmt)->step();
  const bool kept = row && *row && (*stmt)->int64(0) != 0;
  (void)(*stmt)->reset();
  return kept;
}

}  // namespace korvel
