// The on-device speech program, korvel-stt, as a call uses it: finding it
// beside the executable, the availability probe ("--check"), and one running
// program per call side with its writer, reader and reaper threads.
//
// The program reads raw 16 kHz 16-bit little-endian mono audio on its
// standard input and writes one JSON object per line: a result
// {"text","final","startMs","endMs"} or an {"error": ...} line. Its standard
// error is the application's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/channel.h"
#include "calls/call_outboxes.h"
#include "local/example.h"  // Speaker, speaker_name

namespace korvel {

// Where the speech program is, or none (see find_stt_helper).
using SpeechProgramFinder = std::function<std::optional<std::filesystem::path>()>;

// "korvel-stt" in the directory of the running executable, when an entry of
// that name exists there; none when the executable's path cannot be read or
// the entry is missing (a failed status query counts as missing).
std::optional<std::filesystem::path> find_stt_helper();

// A chunk queue holds this many 640-byte buffers: 2 s of audio.
inline constexpr std::size_t kChunkQueueCapacity = 100;

// Audio a side may hold back for its program before the program has read
// anything (the probe and the program's own start take seconds on a busy
// machine): 30 s of 20 ms chunks. A program that has read nothing by then
// counts as fallen behind.
inline constexpr std::size_t kStartupBacklogLimit = 1500;

// How long the probe's answer is waited for, and how long a side's program
// may take to end once its input is closed before it is killed.
inline constexpr auto kProbeWait = std::chrono::seconds(4);
inline constexpr auto kReapAfter = std::chrono::milliseconds(1400);

// The availability probe: runs `program --check` (output piped, input and
// error inherited), reads its first line on a detached thread and waits for
// it at most `wait`. True only for a readable {"ok":true}. Writes the
// launch-log line for every other answer except a missing output pipe. A
// probe that does not answer in time is never killed: its reader waits for
// its end.
bool probe_speech_program(const std::filesystem::path& program, std::chrono::milliseconds wait = kProbeWait);

// The availability answer of a probe line: ok, and why (absent when null or
// missing). None when the text is not one JSON object of that shape
// (surrounding whitespace allowed).
struct CheckAnswer {
  bool ok = false;
  std::optional<std::string> why;
};
std::optional<CheckAnswer> parse_check(std::string_view line);

// One result line of a run.
struct HeardLine {
  std::string text;
  bool final = false;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};
// None when the line is not one JSON object with a string text, a boolean
// final and non-negative integer startMs and endMs (other keys ignored).
std::optional<HeardLine> parse_heard(std::string_view line);

// A side's running program as the transcription thread holds it.
struct SideHelper {
  Sender<std::string> chunks;    // the side's chunk queue; dropping it ends the writer
  std::shared_ptr<Child> child;  // its streams already handed to the writer and the reader
  // Set by the writer once the program has taken bytes from its input.
  std::shared_ptr<const std::atomic<bool>> reading;
};

// Starts `program` for one side (input and output piped, error inherited),
// a detached reader that turns its lines into segment messages on `session`
// and a detached writer fed by a new chunk queue of kChunkQueueCapacity.
// Fails with the start error's text; a missing pipe fails with "".
[[nodiscard]] Result<SideHelper> start_side_helper(const std::filesystem::path& program, const std::string& session_id,
                                                   Speaker side, std::shared_ptr<const std::atomic<bool>> connected,
                                                   SessionSink session);

// Ends a side's program: drops its chunk queue (the writer sends what is
// queued, then closes the program's input) and hands the child to a detached
// reaper that kills it kReapAfter later unless it has ended.
void stop_side_helper(SideHelper helper);

// ---- Thread bodies, exposed for tests ----

// Writes every buffer of `chunks` to `fd` (retrying partial writes) until the
// queue ends or a write fails; then drops the queue and closes `fd`. Raises
// `reading` once the pipe holds fewer bytes than were written to it: the
// program has started to read.
void helper_stdin_writer(int fd, Receiver<std::string> chunks, std::shared_ptr<std::atomic<bool>> reading);

// Reads `fd` line by line (through an 8 KiB buffer) until its end, a read
// failure or a line that is not UTF-8, then closes it. A result line becomes
// a segment message with the id "<session>:<side>:device:<n>" (n counts the
// readable results from 0) and goes to `session` when final or while
// `connected` is up; an unreadable line is logged as "stt: <side>: <line>".
void helper_stdout_reader(int fd, std::string session_id, Speaker side,
                          std::shared_ptr<const std::atomic<bool>> connected, SessionSink session);

// Waits up to `after` for the child to end (asking every 50 ms), then kills
// it unless it has, and reaps it.
void reap_helper(std::shared_ptr<Child> child, std::chrono::milliseconds after = kReapAfter);

}  // namespace korvel
