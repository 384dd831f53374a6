// korvel-stt: checks on-device English transcription (--check), or turns raw
// 16 kHz 16-bit mono audio on standard input into JSON result lines.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stt/check.h"
#include "stt/line_writer.h"
#include "stt/output_lines.h"
#include "stt/sphinx_engine.h"
#include "stt/transcription.h"

namespace {

using namespace korvel::stt;

// Any argument equal to "--check", the program's own name included.
bool wants_check(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::string_view(argv[i]) == "--check") return true;
  return false;
}

// pocketsphinx calls exit(1) on model files it cannot read. While the decoder
// starts, that exit must still leave the final error line behind.
std::atomic<bool> g_starting{false};
std::string g_start_error;

void report_failed_start() {
  if (!g_starting.exchange(false)) return;
  LineWriter out(STDOUT_FILENO);
  (void)out.write(error_line(g_start_error));  // a gone reader cannot be told
}

Result<std::unique_ptr<SpeechEngine>> open_engine() {
  const std::filesystem::path dir = model_dir();
  g_start_error = "pocketsphinx: the decoder did not start with the model in " + dir.string();
  std::atexit(report_failed_start);
  g_starting = true;
  auto engine = open_sphinx_engine(dir);
  g_starting = false;
  return engine;
}

// Exit code of a run: 0 when it finished (or its reader went away, when there
// is nobody left to tell), 1 after the final error line.
int run(LineWriter& out) {
  auto engine = open_engine();
  if (!engine) {
    (void)out.write(error_line(engine.error().message));  // a gone reader cannot be told
    return 1;
  }
  Result<RunEnd> end = transcribe(STDIN_FILENO, **engine, out);
  // The process ends next: handing the language model's memory back piece
  // by piece would only delay the exit that the caller waits for.
  (void)engine->release();
  if (end) return 0;
  (void)out.write(error_line(end.error().message));  // a gone reader cannot be told
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  LineWriter out(STDOUT_FILENO);
  if (wants_check(argc, argv)) {
    run_check(model_dir(), out);
    _exit(0);
  }
  // _exit, not return: the reader thread may still block on standard input
  // when the reader of our lines went away.
  _exit(run(out));
}
