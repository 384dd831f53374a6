// Sending one audio piece of a recorded call to the service for a new
// transcription.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class CommandTable;

inline constexpr std::string_view kNotAPiece = "Not a recording piece.";
inline constexpr std::string_view kNotTranscribed = "The recording couldn't be transcribed.";

// Whether `path` names a piece the upload may read, by its text alone: its
// parent folder is <data dir>/Recordings (compared component by component)
// and its extension is exactly "m4a".
bool is_piece_path(const std::filesystem::path& path);

// Uploads the piece at `path` to "/call-transcript" (bearer token,
// content-type audio/mp4, the file's bytes streamed from the file) and answers the service's JSON,
// or null when a successful answer's body is not JSON. Fails with
// kNotAPiece when the path is not a piece path or the file there is a
// symbolic link or not a regular file (nothing is read or sent), the
// system's text when the file cannot be read, kSignInFirst, kCantReach, the
// body's "message" string for a status outside 2xx, else kNotTranscribed.
// Blocks for one request (at most 30 seconds).
[[nodiscard]] Result<Json> transcribe_piece(const std::string& path);

// Adds transcribe_piece (on the blocking pool).
[[nodiscard]] Status register_recording_upload_commands(CommandTable& table);

}  // namespace korvel
