#include "calls/speech_program.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/launch_log.h"
#include "base/threads.h"
#include "calls/session_messages.h"
#include "base/channel.h"
#include "platform/thread_priority.h"

namespace korvel {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// Reads `fd` a line at a time through a buffer of kReadBuffer bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its line feed (the last one may have none); none at
  // the end of input. `failed` is set when a read failed; the text read so
  // far is then returned.
  std::optional<std::string> next(bool& failed) {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          return line;
        }
        if (n == 0) return line.empty() ? std::nullopt : std::optional(line);
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_ + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return line;
    }
  }

 private:
  int fd_;
  char buffer_[kReadBuffer];
  std::size_t pos_ = 0, end_ = 0;
};

// One JSON object on the line, whitespace around it allowed.
std::optional<Json> object_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::uint64_t> non_negative(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

void write_all_or_fail(int fd, const std::string& bytes, bool& failed) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;  // the program has gone (EPIPE: SIGPIPE is ignored) or its input broke
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// 16 kHz 16-bit mono: 32 bytes of audio make a millisecond.
constexpr std::uint64_t kBytesPerMs = 32;

// Puts `tail` into the chunk queue in order as the writer makes room, until
// `deadline` or until the writer has ended.
void hand_over_tail(const Sender<std::string>& chunks, const std::vector<std::string>& tail,
                    std::chrono::steady_clock::time_point deadline) {
  for (const std::string& bytes : tail) {
    for (;;) {
      const SendResult sent = chunks.try_send(bytes);  // a copy: a refused item is gone
      if (sent == SendResult::kSent) break;
      if (sent == SendResult::kClosed || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the queue is full: the writer takes one soon
    }
  }
}

// A write to a program that has ended must fail, not end the application.
void ignore_sigpipe_once() {
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
}

}  // namespace

std::optional<std::filesystem::path> find_stt_helper() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  auto path = exe.parent_path() / "korvel-stt";
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  return path;
}

std::optional<CheckAnswer> parse_check(std::string_view line) {
  auto j = object_line(line);
  if (!j) return std::nullopt;
  auto ok = j->find("ok");
  if (ok == j->end() || !ok->is_boolean()) return std::nullopt;
  CheckAnswer answer{ok->get<bool>(), std::nullopt};
  if (auto why = j->find("why"); why != j->end() && !why->is_null()) {
    if (!why->is_string()) return std::nullopt;
    answer.why = why->get<std::string>();
  }
  return answer;
}

std::optional<HeardLine> parse_heard(std::string_view line) {
  auto j = object_line(line);
  if (!j) return std::nullopt;
  auto text = j->find("text");
  auto final = j->find("final");
  if (text == j->end() || !text->is_string() || final == j->end() || !final->is_boolean()) return std::nullopt;
  auto start = non_negative(*j, "startMs");
  auto end = non_negative(*j, "endMs");
  if (!start || !end) return std::nullopt;
  return HeardLine{text->get<std::string>(), final->get<bool>(), *start, *end};
}

bool probe_speech_program(const std::filesystem::path& program, std::chrono::milliseconds wait) {
  ProcessOptions options;
  options.inherit_stdin = true;
  options.inherit_stderr = true;
  auto started = spawn_child({program.string(), "--check"}, options);
  if (!started) {
    launch_log("stt: korvel-stt did not start (" + started.error().message + "), calls are transcribed in the cloud");
    return false;
  }
  if (started->stdout_fd() < 0) return false;
  auto child = std::make_shared<Child>(std::move(*started));
  auto [answer_tx, answer_rx] = make_channel<std::string>();
  spawn_detached("stt probe", [child, answer_tx = std::move(answer_tx)]() mutable {
    const int fd = child->take_stdout();
    LineReader reader(fd);
    bool failed = false;
    answer_tx.send(reader.next(failed).value_or(""));  // a caller that gave up is fine
    answer_tx.reset();
    ::close(fd);
    child->wait(std::nullopt);
  });
  std::optional<std::string> line;
  if (answer_rx.recv_until(std::chrono::steady_clock::now() + wait, line) != RecvStatus::kItem) line = "";
  const auto check = parse_check(*line);
  if (!check) {
    launch_log("stt: korvel-stt did not answer, this call is transcribed in the cloud");
    return false;
  }
  if (check->ok) return true;
  launch_log("stt: " + check->why.value_or("") + ", this call is transcribed in the cloud");
  return false;
}

namespace {

// The check run ahead of the calls, until the first call takes its answer.
struct AheadCheck {
  std::mutex mu;  // guards everything below
  std::condition_variable answered;
  std::optional<std::filesystem::path> program;  // set while it runs or its answer waits
  bool running = false;
  bool ok = false;
};

AheadCheck& ahead_check() {
  static auto* check = new AheadCheck();  // never destroyed: detached threads
  return *check;
}

}  // namespace

bool speech_program_available(const std::filesystem::path& program, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  {
    AheadCheck& check = ahead_check();
    std::unique_lock<std::mutex> l(check.mu);
    if (check.program == program) {
      check.answered.wait_until(l, deadline, [&] { return !check.running; });
      const bool ok = !check.running && check.ok;
      if (!check.running) check.program.reset();  // taken: later calls probe (quickly, once it said ok)
      if (ok) return true;
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return probe_speech_program(program, std::max(left, std::chrono::milliseconds(0)));
}

void check_speech_program_ahead(const SpeechProgramFinder& find) {
  auto program = find ? find() : std::nullopt;
  if (!program) return;
  AheadCheck& check = ahead_check();
  {
    std::lock_guard<std::mutex> l(check.mu);
    check.program = *program;
    check.running = true;
  }
  // a busy start-up is not slowed down: this work yields to everything else
  (void)lower_thread_priority();  // refused: it runs at the normal priority
  ProcessOptions options;
  options.deadline = kCheckAheadWait;
  auto ran = run_process({program->string(), "--check"}, options);
  std::string outcome = "no answer";
  if (!ran) {
    outcome = ran.error().message;
  } else if (auto check = parse_check(ran->out.substr(0, ran->out.find('\n')))) {
    outcome = check->ok ? "ok" : check->why.value_or("not available");
  }
  launch_log("stt: checked ahead: " + outcome);
  std::lock_guard<std::mutex> l(check.mu);
  check.running = false;
  check.ok = outcome == "ok";
  check.answered.notify_all();
}

Result<SideHelper> start_side_helper(const std::filesystem::path& program, const std::string& session_id, Speaker side,
                                     std::shared_ptr<const std::atomic<bool>> connected, SessionSink session,
                                     std::shared_ptr<DeviceLines> lines) {
  ignore_sigpipe_once();
  ProcessOptions options;
  options.inherit_stderr = true;
  auto started = spawn_child({program.string()}, options);
  if (!started) return std::unexpected(started.error());
  auto child = std::make_shared<Child>(std::move(*started));
  const int in = child->take_stdin();
  const int out = child->take_stdout();
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    spawn_detached("stt reaper", [child] { reap_helper(child, std::chrono::steady_clock::now() + kReapAfter); });
    return fail("");
  }
  auto [tx, rx] = make_channel<std::string>(kChunkQueueCapacity);
  auto progress = std::make_shared<SideProgress>();
  const std::string side_text(speaker_name(side));
  if (lines) lines->reader_started();  // before the call can end: its lines wait for this reader
  ReaderSinks sinks{std::move(connected), std::move(session), progress, std::move(lines)};
  spawn_detached("stt reader " + side_text, [out, session_id, side, sinks = std::move(sinks)]() mutable {
    helper_stdout_reader(out, session_id, side, std::move(sinks));
  });
  auto writer_queue = std::make_shared<Receiver<std::string>>(std::move(rx));
  spawn_detached("stt writer " + side_text,
                 [in, writer_queue, progress] { helper_stdin_writer(in, std::move(*writer_queue), progress); });
  return SideHelper{std::move(tx), std::move(child), std::move(progress)};
}

SendResult SideHelper::give(std::string bytes) const {
  const std::uint64_t size = bytes.size();
  const SendResult sent = chunks.try_send(std::move(bytes));
  if (sent == SendResult::kSent) progress->given_bytes += size;
  return sent;
}

std::chrono::milliseconds reap_wait(const SideProgress& progress) {
  // A short call may end while the program still loads its model: its input
  // is full and untouched, and all of its lines are still to come.
  if (!progress.reading.load() && progress.written_bytes.load() < progress.given_bytes.load()) {
    return kReapAfter + kLongestCatchUp;
  }
  const std::uint64_t given_ms = progress.given_bytes.load() / kBytesPerMs;
  const std::uint64_t heard_ms = progress.heard_ms.load();
  const std::uint64_t behind_ms = given_ms > heard_ms ? given_ms - heard_ms : 0;
  const auto longest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestCatchUp).count());
  const std::uint64_t extra = std::min(behind_ms * kCatchUpFactor, longest);
  return kReapAfter + std::chrono::milliseconds(static_cast<std::int64_t>(extra));
}

void stop_side_helper(SideHelper helper, std::vector<std::string> tail) {
  spawn_detached("stt reaper", [helper = std::move(helper), tail = std::move(tail)]() mutable {
    for (const std::string& bytes : tail) helper.progress->given_bytes += bytes.size();  // given, if not yet queued
    const auto deadline = std::chrono::steady_clock::now() + reap_wait(*helper.progress);
    hand_over_tail(helper.chunks, tail, deadline);
    helper.chunks.reset();  // the writer sends what is queued, then closes the program's input
    reap_helper(helper.child, deadline);
  });
}

void helper_stdin_writer(int fd, Receiver<std::string> chunks, std::shared_ptr<SideProgress> progress) {
  bool failed = false;
  std::uint64_t written = 0;
  while (!failed) {
    auto buffer = chunks.recv();
    if (!buffer) break;
    write_all_or_fail(fd, *buffer, failed);
    written += buffer->size();
    if (!failed) progress->written_bytes += buffer->size();
    // What the pipe still holds tells whether the program took anything yet;
    // a pipe that cannot be asked leaves the answer to the next buffer.
    int unread = 0;
    if (!progress->reading.load() && ::ioctl(fd, FIONREAD, &unread) == 0 &&
        static_cast<std::uint64_t>(unread) < written) {
      progress->reading.store(true);
    }
  }
  chunks.reset();  // later puts are refused: "stopped"
  ::close(fd);
}

void helper_stdout_reader(int fd, std::string session_id, Speaker side, ReaderSinks sinks) {
  LineReader reader(fd);
  const std::string side_text(speaker_name(side));
  std::uint64_t counter = 0;  // results read, unreadable lines not counted
  for (;;) {
    bool failed = false;
    auto line = reader.next(failed);
    if (!line || failed || !is_valid_utf8(*line)) break;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
    auto heard = parse_heard(*line);
    if (!heard) {
      launch_log("stt: " + side_text + ": " + *line);
      continue;
    }
    const std::string id = device_segment_id(session_id, side, counter);
    const auto start_ms = static_cast<std::int64_t>(heard->start_ms);
    const auto end_ms = static_cast<std::int64_t>(heard->end_ms);
    ++counter;
    if (heard->end_ms > sinks.progress->heard_ms.load()) sinks.progress->heard_ms.store(heard->end_ms);
    // A final line is kept for the call's end too: the link may never carry
    // it, or the service never send it back.
    if (heard->final && sinks.lines) sinks.lines->add({id, side, heard->text, start_ms, end_ms});
    // A partial result is only worth sending live; a final one waits for the link.
    if (heard->final || sinks.connected->load()) {
      (void)sinks.session(segment_message(id, session_id, side, heard->text, start_ms, end_ms, heard->final));
    }  // an ended link drops it
  }
  ::close(fd);
  if (sinks.lines) sinks.lines->reader_ended();
}

void reap_helper(std::shared_ptr<Child> child, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (child->wait(std::chrono::milliseconds(0))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (child->wait(std::chrono::milliseconds(0))) return;
  // What it had not yet written is lost: say so, or a call missing its last
  // words leaves no trace of why.
  launch_log("stt: korvel-stt had not ended at its deadline and was stopped; what it had not written is lost");
  child->kill();  // also reaps; nothing when it has ended meanwhile
}

}  // namespace korvel
