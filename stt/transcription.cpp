#include "stt/transcription.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "stt/chunk_queue.h"
#include "stt/output_lines.h"
#include "stt/stdin_reader.h"

namespace korvel::stt {
namespace {

// How often the decoder looks whether its reader has gone while no audio comes.
constexpr std::chrono::milliseconds kIdleWait{200};

// Writes the lines of `results`; false once nobody reads them.
bool write_results(const std::vector<EngineResult>& results, LineWriter& out) {
  for (const EngineResult& result : results) {
    EngineResult line = result;
    line.text = trim_text(result.text);
    if (line.text.empty()) continue;  // nothing was said: no line
    if (out.write(result_line(line)) == WriteOutcome::reader_gone) return false;
  }
  return true;
}

// The decoding side of a run: feeds blocks to the engine until it fails.
class Decoder {
 public:
  Decoder(SpeechEngine& engine, LineWriter& out) : engine_(engine), out_(out) {}

  // False once the reader of the lines is gone.
  bool feed(const Samples& samples) {
    if (failure_) return true;  // after a failure the rest is only drained
    auto results = engine_.accept(samples);
    if (!results) {
      failure_ = results.error();
      return true;
    }
    return write_results(*results, out_);
  }

  Result<RunEnd> finish(std::optional<Error> input_error) {
    auto results = engine_.finish();
    if (!results) return std::unexpected(results.error());
    if (!write_results(*results, out_)) return RunEnd::reader_gone;
    if (failure_) return std::unexpected(*failure_);
    if (input_error) return std::unexpected(*input_error);
    return RunEnd::finished;
  }

 private:
  SpeechEngine& engine_;
  LineWriter& out_;
  std::optional<Error> failure_;
};

}  // namespace

Result<RunEnd> transcribe(int in_fd, SpeechEngine& engine, LineWriter& out) {
  // Shared with the reader thread, which may outlive this call when the run
  // stops early.
  auto queue = std::make_shared<ChunkQueue>();
  std::thread reader([queue, in_fd] { read_audio(in_fd, *queue); });
  Decoder decoder(engine, out);
  for (;;) {
    ChunkQueue::Batch batch = queue->take_all(kIdleWait);
    bool reading = !out.reader_gone();
    for (const Samples& block : batch.blocks) {
      if (!reading) break;
      reading = decoder.feed(block);
    }
    if (!reading) {
      reader.detach();  // blocked on the input; the process ends around it
      return RunEnd::reader_gone;
    }
    if (batch.ended) {
      reader.join();
      return decoder.finish(batch.error);
    }
  }
}

}  // namespace korvel::stt
