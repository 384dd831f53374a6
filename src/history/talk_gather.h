// Reading transcript files into index rows, on a few threads at once, for
// the transcript index's refresh (talk_index.h).
//
// Threads. `TalkGatherer` owns its reader threads: they start with it, each
// takes the next file in list order, and they end when every file is read or
// when the gatherer goes (its destructor waits for the files being read).
// The refresh's thread takes the files back in list order with `take`. No
// lock of the index is held by the readers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel {

// One message of a transcript, ready to be stored.
struct TalkRow {
  std::string at;
  std::string text;
  std::string role;
  std::uint64_t line = 0;  // 1-based
  std::uint64_t pos = 0;   // byte offset of the line
  std::string session;
  std::optional<std::string> project;
};

// The rows of one transcript file: every line that yields a message
// (parse_talk_line), with the session last named and the project of the
// latest working folder, rows before the first folder given the file's first
// one (none when the file names none). None for a Codex sub-agent
// ("guardian") session or a file that cannot be opened or is not a regular
// file; a read error keeps the rows before it; a line too long is passed
// over. Reads through one 8 KiB buffer. Never fails.
std::vector<TalkRow> gather_talk_rows(const std::filesystem::path& file);

// A file to gather and the byte size it had when listed (which bounds how
// far the readers run ahead of the taker).
struct TalkFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class TalkGatherer {
 public:
  // Starts `readers` threads (at least one) over `files`. The readers run
  // ahead of `take` by at most `ahead_bytes` of listed file size, or by one
  // file whatever its size, so memory stays bounded on a slow taker.
  TalkGatherer(std::vector<TalkFile> files, unsigned readers, std::uint64_t ahead_bytes);
  // Stops handing out files and waits for the readers.
  ~TalkGatherer();
  TalkGatherer(const TalkGatherer&) = delete;
  TalkGatherer& operator=(const TalkGatherer&) = delete;

  size_t size() const { return files_.size(); }

  // The rows of the next file in list order, waiting for it to be read;
  // none once every file was taken. Rethrows what reading the file threw.
  std::optional<std::vector<TalkRow>> take();

 private:
  void read_files();
  bool may_start(size_t file) const;  // Requires: mutex_.

  const std::vector<TalkFile> files_;
  const std::uint64_t ahead_bytes_;

  std::mutex mutex_;
  // Guarded by mutex_: which file is read next and taken next, what was
  // read and not yet taken, the listed bytes read or being read ahead of
  // the taker, and whether the gatherer is going.
  size_t next_read_ = 0;
  size_t next_take_ = 0;
  std::vector<std::optional<std::vector<TalkRow>>> read_;
  std::vector<std::exception_ptr> failures_;
  std::uint64_t ahead_ = 0;
  bool stopping_ = false;
  std::condition_variable changed_;  // a file was read or taken, or the gatherer is going

  std::vector<std::thread> threads_;
};

}  // namespace korvel
