/*
 * Builds the commands that edit, read or delete a recorded call and hands them to the command
 * table in one batch. Each entry pairs a name with its argument list and a body that passes the
 * arguments on to one call function. Where an argument is structured, its entry also names a
 * check, so the shape is tested apart from the body. Transcript segments go through the same
 * reader twice, once in the check and once in the body.
 */
#include "calls/recorded_call_commands.h"

#include "base/command_table.h"
#include "calls/call_audio.h"
#include "calls/call_consent.h"
#include "calls/call_deletion.h"
#include "calls/call_edits.h"
#include "local/store.h"

namespace korvel {
namespace {

// Shared by every entry below as its first argument, so a change here changes all of the commands.
const ArgSpec kId{"id", ArgType::kText, {}};

// Tests the outer shape only: an empty array passes, and so does one with elements of any type.
Status is_array(const Json& value) {
  if (value.is_array()) return {};
  return fail("invalid type: expected a sequence");
}

// Does the full read and keeps just the error, because a check answers with a Status and cannot
// pass the parsed segments on to the body.
Status are_clean_segments(const Json& value) {
  auto segments = read_clean_segments(value);
  if (!segments) return std::unexpected(segments.error());
  return {};
}

Result<Json> replace_transcript(const StoreAccess& store_access, const CommandArgs& args) {
  // Reads the segments again with the reader the check used, so the two cannot disagree about what
  // is acceptable.
  auto segments = read_clean_segments(args.structured("segments"));
  if (!segments) return std::unexpected(segments.error());  // checked by the reader already
  return call_transcript_replace(store_access, args.text("id"), *segments);
}

}  // namespace

Status register_recorded_call_commands(CommandTable& table, const StoreAccess& store_access) {
  // The bodies capture the store access by copy, since they are kept in the table and may run
  // after the caller's reference has gone.
  std::vector<Command> commands = {
      {.name = "call_title_put",
       .runs = Runs::kTask,
       .args = {kId, {"title", ArgType::kText, {}}},
       .body = [store_access](
                   const CommandArgs& a) { return call_title_put(store_access, a.text("id"), a.text("title")); }},
      {.name = "call_summary_put",
       .runs = Runs::kTask,
       .args = {kId, {"lines", ArgType::kStructured, {}, &is_array}},
       .body =
           [store_access](const CommandArgs& a) {
             return call_summary_put(store_access, a.text("id"), a.structured("lines"));
           }},
      {.name = "call_summary_get",
       .runs = Runs::kTask,
       .args = {kId},
       .body = [store_access](const CommandArgs& a) { return call_summary_get(store_access, a.text("id")); },
       .answer = "SummaryLines"},
      {.name = "call_transcript_replace",
       .runs = Runs::kTask,
       .args = {kId, {"segments", ArgType::kStructured, {}, &are_clean_segments}},
       .body = [store_access](const CommandArgs& a) { return replace_transcript(store_access, a); },
       .answer = "boolean"},
      {.name = "consent_shown",
       .runs = Runs::kTask,
       .args = {kId, {"disclosure", ArgType::kText, {}}},
       .body = [store_access](
                   const CommandArgs& a) { return consent_shown(store_access, a.text("id"), a.text("disclosure")); }},
      {.name = "consent_told",
       .runs = Runs::kTask,
       .args = {kId},
       .body = [store_access](const CommandArgs& a) { return consent_told(store_access, a.text("id")); }},
      {.name = "consent_objected",
       .runs = Runs::kTask,
       .args = {kId},
       .body = [store_access](const CommandArgs& a) { return consent_objected(store_access, a.text("id")); }},
      {.name = "delete_call",
       .runs = Runs::kTask,
       .args = {kId},
       .body = [store_access](const CommandArgs& a) { return delete_call(store_access, a.text("id")); },
       .answer = "boolean"},
      // Runs ffmpeg for as long as the recording takes to convert.
      {.name = "call_audio",
       .runs = Runs::kTask,
       .args = {kId},
       .body = [](const CommandArgs& a) { return call_audio(a.text("id")); },
       .answer = "AudioPieces"},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
