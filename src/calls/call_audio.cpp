#include "calls/call_audio.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "base/text.h"
#include "calls/call_rows.h"
#include "capture/stream_recording.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// ffmpeg reads a name with a colon as a protocol ("a:b" is protocol "a"):
// the prefix makes every path a plain file.
std::string as_file(const fs::path& path) { return "file:" + path.string(); }

std::vector<std::string> ffmpeg_args(const AudioTools& tools) {
  return {tools.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
}

// The recording's first audio track as AAC in an MPEG-4 audio file.
Status convert_full(const AudioTools& tools, const fs::path& recording, const fs::path& full) {
  auto argv = ffmpeg_args(tools);
  argv.insert(argv.end(),
              {"-i", as_file(recording), "-map", "0:a:0", "-vn", "-c:a", "aac", "-f", "mp4", as_file(full)});
  auto out = run_tool(argv, tools.convert_deadline);
  if (!out) return std::unexpected(out.error());
  return {};
}

Result<double> duration_of(const AudioTools& tools, const fs::path& full) {
  auto out = run_tool({tools.ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                       "default=noprint_wrappers=1", as_file(full)},
                      tools.probe_deadline);
  if (!out) return std::unexpected(out.error());
  return parse_duration(*out);
}

// 180 seconds from `start` re-encoded at 64000 bit/s; the last piece holds
// what remains.
Status cut_piece(const AudioTools& tools, const fs::path& full, int start, const fs::path& piece) {
  auto argv = ffmpeg_args(tools);
  argv.insert(argv.end(), {"-ss", std::to_string(start), "-t", std::to_string(kPieceSeconds), "-i", as_file(full),
                           "-vn", "-c:a", "aac", "-b:a", std::to_string(kPieceBitRate), "-f", "mp4", as_file(piece)});
  auto out = run_tool(argv, tools.piece_deadline);
  if (!out) return std::unexpected(out.error());
  return {};
}

Result<Json> cut_pieces(const AudioTools& tools, const std::string& id, const fs::path& recording) {
  const fs::path folder = recording.parent_path();
  const fs::path full = folder / (id + ".full.m4a");
  if (auto st = convert_full(tools, recording, full); !st) return std::unexpected(st.error());
  auto duration = duration_of(tools, full);
  if (!duration) return std::unexpected(duration.error());
  Json pieces = Json::array();
  for (int n = 0; static_cast<double>(n) * kPieceSeconds < *duration; ++n) {
    const fs::path piece = folder / fmt::format("{}.p{}.m4a", id, n);
    if (auto st = cut_piece(tools, full, n * kPieceSeconds, piece); !st) return std::unexpected(st.error());
    Json item = Json::object();
    item["path"] = path_text(piece);
    item["startMs"] = static_cast<std::int64_t>(n) * kPieceSeconds * 1000;
    pieces.push_back(std::move(item));
  }
  return pieces;
}

}  // namespace

Result<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  ProcessOptions options;
  options.deadline = deadline;
  auto out = run_process(argv, options);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out || !out->exit_code) return std::unexpected(process_error(argv.front(), *out));
  if (*out->exit_code != 0) return fail(std::string(trim_white(lossy_utf8(out->err))));
  return lossy_utf8(out->out);
}

Result<double> parse_duration(std::string_view probe_output) {
  constexpr std::string_view kKey = "duration=";
  for (std::string_view line : split_line_views(probe_output)) {
    line = trim_white(line);
    if (!line.starts_with(kKey)) continue;
    const std::string_view number = trim_white(line.substr(kKey.size()));
    double seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty() || !std::isfinite(seconds)) {
      break;  // the first such line decides
    }
    return seconds;
  }
  return fail("no duration");
}

Result<Json> call_audio(const std::string& id, const AudioTools& tools) {
  auto canonical = canonical_uuid(id);
  if (!canonical) return fail("Invalid call");
  const fs::path recording = *recording_path(*canonical);
  // A call just stopped may still have its sound written: the pieces come
  // from the whole file (past the limit, from what was written).
  (void)wait_for_recording(recording, kRecordingFinishWait);
  std::error_code ec;
  if (!fs::is_regular_file(recording, ec)) return fail("Recording is not available");
  remove_call_files(*canonical);  // the pieces of an earlier run
  auto pieces = cut_pieces(tools, *canonical, recording);
  std::error_code ignored;
  fs::remove(recording.parent_path() / (*canonical + ".full.m4a"), ignored);  // a leftover is cleared next run
  if (!pieces) {
    remove_call_files(*canonical);
    return fail("The audio could not be read from the recording: " + pieces.error().message);
  }
  return pieces;
}

}  // namespace korvel
