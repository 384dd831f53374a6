#include "history/codex.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "history/agent_text.h"
#include "history/transcript_file.h"

namespace korvel {
namespace {

constexpr std::string_view kRequestMarker = "## My request for Codex:";

const std::vector<std::string>& rollout_members() {
  static const std::vector<std::string> members = {
      "timestamp",
      "type",
      "ordinal",
      "payload/id",
      "payload/type",
      "payload/cwd",
      "payload/role",
      "payload/content",
      "payload/content/*/type",
      "payload/content/*/text",
      "payload/source",
  };
  return members;
}

Result<Payload> parse_payload(const Json& line) {
  Payload payload;
  auto it = line.find("payload");
  if (it == line.end()) return payload;
  if (!it->is_object()) return fail("payload is not an object");
  const Json& body = *it;
  if (!read_optional_string(body, "id", payload.id) || !read_optional_string(body, "type", payload.type) ||
      !read_optional_string(body, "cwd", payload.cwd) || !read_optional_string(body, "role", payload.role)) {
    return fail("a payload key holds a value of another type");
  }
  if (auto content = body.find("content"); content != body.end()) {
    auto blocks = parse_content_blocks(*content);
    if (!blocks) return std::unexpected(blocks.error());
    payload.content = std::move(*blocks);
  }
  if (auto source = body.find("source"); source != body.end()) payload.source = *source;
  return payload;
}

Result<std::optional<std::uint64_t>> parse_ordinal(const Json& line) {
  auto it = line.find("ordinal");
  if (it == line.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned()) return fail("ordinal is not an unsigned whole number");
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

bool is_subagent(const Json& source) { return source.is_object() && source.contains("subagent"); }

std::string line_id(const Rollout& line) {
  if (!line.payload.id.empty()) return line.payload.id;
  if (line.ordinal) return std::to_string(*line.ordinal);
  return line.timestamp;
}

// The per-file reading state beside the shared `TranscriptState`.
struct RolloutState {
  TranscriptState transcript;
  std::string session_id;
  std::vector<Event> user_notes;
  std::optional<Event> assistant_note;
};

void take_message(const Rollout& line, const std::filesystem::path& file, RolloutState& state) {
  if (line.timestamp.empty()) return;
  auto text = codex_message_text(line.payload.content);
  if (!text) return;
  std::string id = line_id(line);
  if (line.payload.role == "user") {
    state.user_notes.push_back(
        codex_note(state.session_id, id, line.timestamp, state.transcript, std::move(*text), file, Actor::kMe));
  } else if (line.payload.role == "assistant") {
    state.assistant_note =
        codex_note(state.session_id, id, line.timestamp, state.transcript, std::move(*text), file, Actor::kThem);
  }
}

// Walks one folder for `list_jsonl_files`. `visited` holds the folders
// already entered (device and inode), which cuts cycles through links.
void walk_folder(const std::filesystem::path& folder, std::set<std::pair<dev_t, ino_t>>& visited,
                 std::vector<std::filesystem::path>& files) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;  // a folder that cannot be read gives nothing
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing broke off: keep what was met
    const auto& path = it->path();
    struct stat entry;
    if (::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
      walk_folder(path, visited, files);
    } else if (has_jsonl_extension(path)) {
      files.push_back(path);
    }
  }
}

}  // namespace

Result<Rollout> parse_rollout_line(std::string_view text) {
  auto json = parse_json_members(text, rollout_members());
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail("line is not an object");
  Rollout line;
  auto type = json->find("type");
  if (type == json->end() || !type->is_string()) return fail("line has no type");
  line.type = type->get<std::string>();
  if (!read_optional_string(*json, "timestamp", line.timestamp)) return fail("timestamp is not text");
  auto ordinal = parse_ordinal(*json);
  if (!ordinal) return std::unexpected(ordinal.error());
  line.ordinal = *ordinal;
  auto payload = parse_payload(*json);
  if (!payload) return std::unexpected(payload.error());
  line.payload = std::move(*payload);
  return line;
}

std::vector<std::filesystem::path> list_jsonl_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::set<std::pair<dev_t, ino_t>> visited;
  walk_folder(folder, visited, files);
  return files;
}

std::optional<std::string> codex_message_text(const std::vector<ContentBlock>& blocks) {
  std::optional<std::string> joined;
  for (const auto& block : blocks) {
    if (block.type.size() <= 4 || !block.type.ends_with("_text")) continue;
    std::string_view text = block.text;
    if (size_t marker = text.find(kRequestMarker); marker != std::string_view::npos) {
      text.remove_prefix(marker + kRequestMarker.size());
    }
    join_message_text(joined, clean_agent_text(text));
  }
  return joined;
}

Event codex_note(const std::string& session_id, const std::string& line_id, const std::string& timestamp,
                 const TranscriptState& state, std::string text, const std::filesystem::path& file, Actor actor) {
  return transcript_note({"codex", "Codex"}, session_id, line_id, timestamp, state, std::move(text), file, actor);
}

TranscriptRead read_codex_rollout(const std::filesystem::path& file) {
  TranscriptRead read;
  RolloutState state;
  bool sub_agent = false;
  std::uint64_t readable = 0;
  auto lines = read_transcript_lines(file, read, [&](std::string_view text) {
    auto line = parse_rollout_line(text);
    if (!line) return LineTaken::kUnreadable;
    ++readable;
    if (line->type == "session_meta") {
      if (is_subagent(line->payload.source)) {
        sub_agent = true;
        return LineTaken::kStop;
      }
      state.session_id = line->payload.id;
      set_cwd_project(state.transcript, line->payload.cwd);
    } else if (line->type == "turn_context") {
      set_cwd_project(state.transcript, line->payload.cwd);
    } else if (line->type == "response_item" && line->payload.type == "message") {
      take_message(*line, file, state);
    }
    return LineTaken::kTaken;
  });
  if (!lines) return read;
  if (sub_agent) {
    read.outcome = TranscriptOutcome::kSubAgent;
    return read;
  }
  read.notes = finish_notes(state.transcript, std::move(state.user_notes), std::move(state.assistant_note));
  if (!state.transcript.file_project) {
    read.outcome = *lines == 0     ? TranscriptOutcome::kEmpty
                   : readable == 0 ? TranscriptOutcome::kNoReadableLine
                                   : TranscriptOutcome::kNoWorkingFolder;
  }
  return read;
}

}  // namespace korvel
