// Helpers for the chunker tests: chunks as one-line strings, a recording
// stand-in embedder and a small PDF writer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/threads.h"
#include "local/embedding.h"
#include "sources/chunk.h"
#include "support/pdf_writer.h"

namespace korvel::testing {

// "label|anchor|start-end|text" with "-" for an absent label or anchor.
inline std::string describe(const Chunk& c) {
  return fmt::format("{}|{}|{}-{}|{}", c.label ? *c.label : "-", c.anchor ? *c.anchor : "-", c.line_start, c.line_end,
                     c.text);
}

inline std::vector<std::string> describe(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(describe(c));
  return out;
}

// An embedder that records what it was asked and answers hash vectors, or
// fails, or throws, as told.
struct RecordingEmbedder {
  enum class Mode { kAnswer, kFail, kThrow };
  struct Calls {
    std::vector<std::vector<std::string>> inputs;
    std::vector<bool> quiet_during;  // the thread's quiet-panics flag inside each call
    Mode mode = Mode::kAnswer;
  };
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  std::shared_ptr<EmbeddingModel> model() const {
    auto shared = calls;
    struct Runner : TextEmbedder {
      std::shared_ptr<Calls> calls;
      Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override {
        calls->inputs.push_back(texts);
        calls->quiet_during.push_back(quiet_panics());
        if (calls->mode == Mode::kFail) return fail("embedding model: test failure");
        if (calls->mode == Mode::kThrow) throw std::runtime_error("runner blew up");
        std::vector<Vector> out;
        for (const auto& t : texts) out.push_back(hash_embedding(t));
        return out;
      }
    };
    return std::make_shared<EmbeddingModel>([shared]() -> Result<std::unique_ptr<TextEmbedder>> {
      auto runner = std::make_unique<Runner>();
      runner->calls = shared;
      return runner;
    });
  }
};

// A minimal PDF with one Helvetica text line per page; an empty text gives a
// blank page (an empty content stream).
inline std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> streams;
  for (const auto& page : pages) {
    streams.push_back(page.empty() ? "" : fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", page));
  }
  return pdf_document(streams);
}

}  // namespace korvel::testing
