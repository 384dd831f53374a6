/*
 * Turns transcript files into rows on several threads and hands them back in list order. Readers
 * claim files through a shared cursor, parse them unlocked and park the rows in a slot per file;
 * the taker empties the slots in sequence. One mutex guards cursors, slots and the byte budget,
 * and one condition variable wakes both sides.
 */
#include "history/talk_gather.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "history/talk_line.h"
#include "history/transcript_file.h"

namespace korvel {

std::vector<TalkRow> gather_talk_rows(const std::filesystem::path& file) {
  std::vector<TalkRow> rows;
  auto opened = LineFile::open(file);
  if (!opened) return rows;  // unreadable: recorded with no rows
  const bool codex = is_codex_rollout(file);
  TranscriptState state;
  std::string session;
  std::string bytes;
  std::uint64_t number = 0, pos = 0;
  for (;;) {
    const LineRead read = read_raw_line(*opened, bytes);
    if (read == LineRead::kEnd || read == LineRead::kError) break;  // a read error: keep what came
    ++number;
    // Skipped lines advance the count and offset too: after lines of 40 and 25 bytes, the third
    // gets number 3 and offset 65.
    const std::uint64_t at_pos = pos;
    pos += opened->line_bytes();
    if (read == LineRead::kTooLong) continue;  // skipped unread, like a line that is not a message
    TalkLine line = parse_talk_line(bytes, codex);
    if (line.abandon) return {};
    // Folder and session are taken before the message check, so a line without a message still
    // sets them for later rows.
    set_cwd_project(state, line.working_folder);
    if (!line.session.empty()) session = line.session;
    if (!line.at) continue;
    rows.push_back(TalkRow{std::move(*line.at), std::move(line.text), std::move(line.role), number, at_pos, session,
                           state.current_project});
  }
  for (auto& row : rows) {
    if (!row.project) row.project = state.file_project;
  }
  return rows;
}

TalkGatherer::TalkGatherer(std::vector<TalkFile> files, unsigned readers, std::uint64_t ahead_bytes)
    : files_(std::move(files)), ahead_bytes_(ahead_bytes), read_(files_.size()), failures_(files_.size()) {
  const size_t count = std::min<size_t>(std::max(readers, 1u), files_.size());
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { read_files(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
      break;  // no more threads to be had: the ones running read every file
    }
  }
}

TalkGatherer::~TalkGatherer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

// The file the taker needs next may start over budget, or both sides would wait forever. With a
// budget of 100 and 80 ahead, a later file of 30 waits.
bool TalkGatherer::may_start(size_t file) const {
  return file == next_take_ || ahead_ + files_[file].size <= ahead_bytes_;
}

void TalkGatherer::read_files() {
  for (;;) {
    size_t file = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || next_read_ >= files_.size() || may_start(next_read_); });
      if (stopping_ || next_read_ >= files_.size()) return;
      file = next_read_++;
      ahead_ += files_[file].size;
    }
    // Read without the lock: this is the work the threads share.
    std::vector<TalkRow> rows;
    std::exception_ptr failure;
    try {
      rows = gather_talk_rows(files_[file].path);
    } catch (...) {
      failure = std::current_exception();  // handed to the taker, whose thread reports it
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Filled even after a failure, with no rows, because `take` waits for the slot to hold a
      // value.
      read_[file] = std::move(rows);
      failures_[file] = failure;
    }
    changed_.notify_all();
  }
}

std::optional<std::vector<TalkRow>> TalkGatherer::take() {
  std::vector<TalkRow> rows;
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_take_ >= files_.size()) return std::nullopt;
    changed_.wait(lock, [&] { return read_[next_take_].has_value(); });
    rows = std::move(*read_[next_take_]);
    read_[next_take_].reset();
    failure = failures_[next_take_];
    // The budget is released here, not when reading ends, so rows waiting to be taken still count.
    ahead_ -= files_[next_take_].size;
    ++next_take_;
  }
  changed_.notify_all();
  // Thrown after the cursor moved, so another call goes on to the following file.
  if (failure) std::rethrow_exception(failure);
  return rows;
}

}  // namespace korvel
