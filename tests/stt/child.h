// Runs korvel-stt as a child process with piped standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::stt::testing {

// The korvel-stt built beside korvel.
std::string stt_path();

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] included
  // Variables set (value) or removed (nullopt) on top of our own environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// How a child ended: its exit code, or the signal that ended it.
struct Ending {
  int exit_code = -1;
  int signal = 0;
};

class Child {
 public:
  // Starts the program; fails the current test when it cannot.
  explicit Child(const ChildSpec& spec);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }  // -1 once it has been waited for
  int in() const { return in_; }      // its standard input, ours to write (-1 once closed)
  int out() const { return out_; }    // its standard output, ours to read
  int err() const { return err_; }    // its standard error
  void close_in();
  void close_out();

  // Writes all of `bytes` to its input in pieces whose sizes cycle through
  // `pieces` (all at once when empty). False when the child stopped reading.
  bool write_input(const std::string& bytes, const std::vector<std::size_t>& pieces = {});

  // Waits for the end, at most `limit` (a guard against a hang, not a
  // measure); nullopt when it had not ended.
  std::optional<Ending> wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Everything a finished run gave.
struct Finished {
  std::string out;
  std::string err;
  Ending ending;
};

// Runs the program with `input` written in `pieces`, then its input closed,
// reading both outputs to their end.
Finished run_child(const ChildSpec& spec, const std::string& input = {}, const std::vector<std::size_t>& pieces = {});

// The lines of `text`, each without its line feed; a last line without one
// is kept as it is.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace korvel::stt::testing
