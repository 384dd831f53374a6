// Output lines: one compact JSON object and a line feed each.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel::stt {

enum class WriteOutcome { written, reader_gone };

// Writes whole lines to one file descriptor from any number of threads.
class LineWriter {
 public:
  // `fd` stays owned by the caller and must outlive the writer.
  explicit LineWriter(int fd) : fd_(fd) {}

  // Writes `object` as compact JSON followed by a line feed. The line goes out
  // whole, never mixed with another thread's line, even past the pipe's atomic
  // size and through short writes. Returns reader_gone, and writes nothing
  // ever again, once a write has failed: nobody can receive the lines then.
  WriteOutcome write(const nlohmann::json& object);

  // True once a write failed or, for a pipe, once its reading end is closed.
  // Does not wait.
  bool reader_gone();

 private:
  // Requires: mu_.
  bool write_all(const std::string& bytes);

  const int fd_;
  // Guards gone_ and the order of bytes on fd_: each line is written whole
  // while it is held.
  std::mutex mu_;
  bool gone_ = false;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
// ending the process with SIGPIPE. Call once at start.
void ignore_sigpipe();

}  // namespace korvel::stt
