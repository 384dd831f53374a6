// The transcription run: raw audio in, result lines out.
#pragma once

#include "stt/engine.h"
#include "stt/line_writer.h"
#include "stt/result.h"

namespace korvel::stt {

enum class RunEnd {
  finished,     // the input ended and every result has been written
  reader_gone,  // nobody reads the lines any more: the run stopped early
};

// Reads audio from `in_fd` on a reader thread of its own until the end of
// input, feeds it to `engine` on the calling thread, and writes one result
// line to `out` for every result whose trimmed text is not empty, volatile
// ones included, as they come. At the end of input the engine is finished so
// that the last words come out as a final result.
//
// On failure of the engine or of the input, the rest of the input is still
// read (and no longer decoded) to its end, the engine is finished, and the
// error is returned (the finish's own error when it fails too): the caller
// writes the final error line. When the reader of the lines is gone, returns
// reader_gone at once; the reader thread is then left blocked on `in_fd`,
// which must stay open, and the caller is expected to end the process.
[[nodiscard]] Result<RunEnd> transcribe(int in_fd, SpeechEngine& engine, LineWriter& out);

}  // namespace korvel::stt
