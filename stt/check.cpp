#include "stt/check.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "stt/output_lines.h"
#include "stt/sphinx_engine.h"

namespace korvel::stt {
namespace {

// pocketsphinx ends the whole process on model files it cannot read, so the
// decoder is started in a child whose exit status gives the answer.
bool decoder_starts(const std::filesystem::path& dir) {
  pid_t pid = ::fork();
  if (pid < 0) return false;  // cannot try: say it does not run
  if (pid == 0) _exit(open_sphinx_engine(dir) ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "<path> <size> <mtime seconds>.<nanoseconds>"; none when it cannot be
// looked at.
std::optional<std::string> stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return file.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written beside the record and renamed over it: a reader never sees half.
void write_record(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return;  // no record: the next check starts a decoder again
  const std::filesystem::path part = file.string() + "." + std::to_string(::getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::filesystem::remove(part, ec);  // nothing half-written stays
      return;
    }
  }
  std::filesystem::rename(part, file, ec);
  if (ec) std::filesystem::remove(part, ec);  // as above
}

}  // namespace

std::optional<std::string> check_fingerprint(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> files = engine_files(dir);
  files.push_back(self);
  std::string text;
  for (const auto& file : files) {
    auto line = stamp(file);
    if (!line) return std::nullopt;
    text += *line + "\n";
  }
  return text;
}

std::optional<std::filesystem::path> check_record_file() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::filesystem::path(cache) / "korvel" / "stt-check";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache" / "korvel" / "stt-check";
  return std::nullopt;
}

std::optional<std::string> check_failure(const std::filesystem::path& dir) {
  // The model's presence comes first: without it no decoder can start, and
  // the missing language is the truer answer.
  if (!model_present(dir)) return kNoEnglish;
  if (!decoder_starts(dir)) return kNotAvailable;
  return std::nullopt;
}

void run_check(const std::filesystem::path& dir, LineWriter& out) {
  const auto record = check_record_file();
  const auto fingerprint = model_present(dir) ? check_fingerprint(dir) : std::nullopt;
  if (record && fingerprint && read_whole(*record) == *fingerprint) {
    (void)out.write(check_answer(std::nullopt));  // a gone reader is no failure of the check
    return;
  }
  const auto failure = check_failure(dir);
  (void)out.write(check_answer(failure));  // as above
  if (!failure && record && fingerprint) write_record(*record, *fingerprint);
}

}  // namespace korvel::stt
