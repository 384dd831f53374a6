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
#include <vector>

#include "base/process.h"
#include "base/channel.h"
#include "calls/call_outboxes.h"
#include "calls/device_lines.h"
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

// How long audio may wait for the program (in its queue, or held because the
// queue is full) before its side counts as fallen behind: the 2 s the queue
// stands for. Audio that arrives in one block (a sound server may hand out
// seconds at once) fills the queue without the program being behind.
inline constexpr auto kFallBehindWait = std::chrono::seconds(2);

// Audio a side may hold back for its program before the program has read
// anything (the probe and the program's own start take seconds on a busy
// machine): 30 s of 20 ms chunks. A program that has read nothing by then
// counts as fallen behind.
inline constexpr std::size_t kStartupBacklogLimit = 1500;

// How long the probe's answer is waited for, and how long a side's program
// may take to end once its input is closed before it is killed.
inline constexpr auto kProbeWait = std::chrono::seconds(4);
inline constexpr auto kReapAfter = std::chrono::milliseconds(1400);

// A program that is behind when its input closes (a busy machine slows it
// well below live speed) still has the audio it was given to work through:
// it gets kCatchUpFactor times the audio it has not yet answered for on top
// of kReapAfter, at most kLongestCatchUp more.
inline constexpr int kCatchUpFactor = 2;
inline constexpr auto kLongestCatchUp = std::chrono::seconds(30);

// The availability probe: runs `program --check` (output piped, input and
// error inherited), reads its first line on a detached thread and waits for
// it at most `wait`. True only for a readable {"ok":true}. Writes the
// launch-log line for every other answer except a missing output pipe. A
// probe that does not answer in time is never killed: its reader waits for
// its end.
bool probe_speech_program(const std::filesystem::path& program, std::chrono::milliseconds wait = kProbeWait);

// How long the check run ahead of the calls may take; nobody waits for it.
inline constexpr auto kCheckAheadWait = std::chrono::seconds(120);

// The availability check run once ahead of any call, after the start-up: on
// the calling thread, lowered to the utility priority (which the program
// inherits), `program --check` for at most kCheckAheadWait. korvel-stt keeps
// the outcome of a successful check, so a call's own probe answers from it
// rather than starting a recogniser (seconds on a busy machine, the first
// time after a new profile or an update). Writes "stt: checked ahead: ok",
// or "stt: checked ahead: <why>" with the program's reason, the start error
// or "no answer", to the launch log; nothing without a program. The first
// call after it takes its answer (speech_program_available).
void check_speech_program_ahead(const SpeechProgramFinder& find = find_stt_helper);

// Whether `program` may transcribe this call: the answer of the check run
// ahead for the same program, once (the first call after the start-up waits
// for it while it runs, at most `wait`; an ok answer needs no probe), else
// probe_speech_program(program, wait).
bool speech_program_available(const std::filesystem::path& program, std::chrono::milliseconds wait = kProbeWait);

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

// How far a side's program has got, shared by the threads around it.
struct SideProgress {
  std::atomic<std::uint64_t> given_bytes{0};    // accepted into the chunk queue (the transcription thread)
  std::atomic<std::uint64_t> written_bytes{0};  // written to the program's input (the writer)
  std::atomic<bool> reading{false};             // the program has taken bytes from its input (the writer)
  std::atomic<std::uint64_t> heard_ms{0};       // the latest endMs of its results (the reader)
};

// A side's running program as the transcription thread holds it.
struct SideHelper {
  Sender<std::string> chunks;    // the side's chunk queue; dropping it ends the writer
  std::shared_ptr<Child> child;  // its streams already handed to the writer and the reader
  std::shared_ptr<SideProgress> progress;

  // Puts one buffer into the chunk queue without waiting, counting it as
  // given to the program when it is accepted.
  SendResult give(std::string bytes) const;
};

// How long a stopped program may take to end, from now: kReapAfter plus
// kCatchUpFactor times the audio given to it (queued included) beyond its
// latest result's end, at most kLongestCatchUp more. A program that has not
// begun to read while audio waits for room in its input is still starting
// (seconds on a busy machine; a call lets it take kStartupBacklogLimit) and
// owes its start-up on top of all of that audio: it gets kReapAfter plus
// kLongestCatchUp.
std::chrono::milliseconds reap_wait(const SideProgress& progress);

// Starts `program` for one side (input and output piped, error inherited),
// a detached reader that turns its lines into segment messages on `session`
// (and keeps the final ones in `lines`, when given) and a detached writer fed
// by a new chunk queue of kChunkQueueCapacity. Fails with the start error's
// text; a missing pipe fails with "".
[[nodiscard]] Result<SideHelper> start_side_helper(const std::filesystem::path& program, const std::string& session_id,
                                                   Speaker side, std::shared_ptr<const std::atomic<bool>> connected,
                                                   SessionSink session, std::shared_ptr<DeviceLines> lines = nullptr);

// Ends a side's program on a detached thread: puts `tail` (audio the queue
// could not take yet) into its chunk queue as the writer makes room, drops
// the queue (the writer sends what is queued, then closes the program's
// input) and kills the program reap_wait(progress) after the stop unless it
// has ended; then reaps it. The tail is cut short at that deadline.
void stop_side_helper(SideHelper helper, std::vector<std::string> tail = {});

// ---- Thread bodies, exposed for tests ----

// Writes every buffer of `chunks` to `fd` (retrying partial writes) until the
// queue ends or a write fails, counting each written buffer in
// progress.written_bytes; then drops the queue and closes `fd`. Raises
// progress.reading once the pipe holds fewer bytes than were written to it:
// the program has started to read.
void helper_stdin_writer(int fd, Receiver<std::string> chunks, std::shared_ptr<SideProgress> progress);

// Reads `fd` line by line (through an 8 KiB buffer) until its end, a read
// failure or a line that is not UTF-8, then closes it. A result line becomes
// a segment message with the id "<session>:<side>:device:<n>" (n counts the
// readable results from 0) and goes to `session` when final or while
// `connected` is up; a final one is also kept in `lines` (when given), even
// when the link has ended. Each result's endMs moves progress.heard_ms. An
// unreadable line is logged as "stt: <side>: <line>". Tells `lines` when it
// ends (start_side_helper announces it).
struct ReaderSinks {
  std::shared_ptr<const std::atomic<bool>> connected;
  SessionSink session;
  std::shared_ptr<SideProgress> progress;
  std::shared_ptr<DeviceLines> lines;  // may be null
};
void helper_stdout_reader(int fd, std::string session_id, Speaker side, ReaderSinks sinks);

// Waits until `deadline` for the child to end (asking every 50 ms), then
// kills it unless it has, and reaps it.
void reap_helper(std::shared_ptr<Child> child, std::chrono::steady_clock::time_point deadline);

}  // namespace korvel
