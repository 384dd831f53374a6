#include "service/recording_upload.h"

#include <string>
#include <vector>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/file.h"
#include "service/http.h"
#include "service/requests.h"
#include "service/tokens.h"

namespace korvel {
namespace {

// A piece name's extension: what follows the last ".", where
// a name whose only "." comes first (and "..") has none.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

// A path's parts for comparison: "a//b", "a/./b" and "a/b/" are one folder,
// while "a/x/../b" is not (".." is never resolved by text).
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part != "." && !part.empty()) out.push_back(part.string());
  }
  return out;
}

// The answer's body as JSON; a body that does not parse counts as null.
Json body_json(const HttpAnswer& answer) { return parse_json(answer.body).value_or(Json(nullptr)); }

Result<Json> answer_of(const HttpAnswer& answer) {
  Json value = body_json(answer);
  if (is_success(answer.status)) return value;
  auto message = value.is_object() ? value.find("message") : value.end();
  if (value.is_object() && message != value.end() && message->is_string()) return fail(message->get<std::string>());
  return fail(std::string(kNotTranscribed));
}

}  // namespace

bool is_piece_path(const std::filesystem::path& path) {
  const std::filesystem::path folder = data_dir() / "Recordings";
  const std::filesystem::path parent = path.parent_path();
  if (components(parent) != components(folder)) return false;
  return extension_of(path.filename().string()) == "m4a";
}

Result<Json> transcribe_piece(const std::string& path) {
  if (!is_piece_path(path)) return fail(std::string(kNotAPiece));
  // The text says Recordings; the file there must be a piece of our own, not
  // a link leading elsewhere or a device.
  auto file = open_regular_file_no_follow(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return fail(std::string(kNotAPiece));
  auto request = token_keeper().authorized_request("POST", "/call-transcript");
  if (!request) return std::unexpected(request.error());
  request->headers.push_back({"content-type", "audio/mp4"});
  // Streamed from the file: a long recording is never held in memory.
  request->body_fd = (*file)->fd();
  request->body_size = (*file)->size();
  request->timeout = kServiceTimeout;
  auto answer = http_send(*request);
  if (!answer) return fail(std::string(kCantReach));
  return answer_of(*answer);
}

Status register_recording_upload_commands(CommandTable& table) {
  return table.add({.name = "transcribe_piece",
                    .runs = Runs::kTask,
                    .args = {{"path", ArgType::kText, {}}},
                    .body = [](const CommandArgs& args) { return transcribe_piece(args.text("path")); },
                    .answer = "PieceTranscript"});
}

}  // namespace korvel
