#include "stt/check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

std::optional<std::string> check_failure(const std::filesystem::path& dir) {
  // The model's presence comes first: without it no decoder can start, and
  // the missing language is the truer answer.
  if (!model_present(dir)) return kNoEnglish;
  if (!decoder_starts(dir)) return kNotAvailable;
  return std::nullopt;
}

void run_check(const std::filesystem::path& dir, LineWriter& out) {
  (void)out.write(check_answer(check_failure(dir)));  // a gone reader is no failure of the check
}

}  // namespace korvel::stt
