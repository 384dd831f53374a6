#include "calls/desktop_part/call_start.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/command_table.h"
#include "base/data_dir.h"
#include "base/events.h"
#include "base/guarded.h"
#include "base/launch_log.h"
#include "base/page_events.h"
#include "base/text.h"
#include "base/threads.h"
#include "calls/call_end.h"
#include "calls/call_rows.h"
#include "calls/live_link.h"
#include "calls/message_handler.h"
#include "calls/moments.h"
#include "calls/session_messages.h"
#include "calls/transcription.h"
#include "capture/capture_state.h"
#include "capture/chosen_source.h"
#include "capture/desktop_part/screen_stream.h"
#include "local/store.h"
#include "service/browser_sign_in.h"
#include "service/requests.h"
#include "service/tokens.h"

namespace korvel {
namespace {

constexpr const char* kFinishing = "Finishing the previous call. Try again in a moment.";
constexpr const char* kLinkClosed = "The call's live link has closed; the message was not sent.";
constexpr const char* kSignIn = "Sign in to Korvel first (Settings), so the call can be transcribed.";
constexpr const char* kRecordingNeedsSource = "Choose a screen source and keep the call to save a recording.";

// Serialises starts. Held across a start's slow work, so a second start
// waits here (not on the capture state) and then finds the first call.
std::mutex& start_lock() {
  static auto* mu = new std::mutex();  // never destroyed: detached threads
  return *mu;
}

// The call's live link as the capture state holds it.
class LiveCallLink : public CallLink {
 public:
  explicit LiveCallLink(CallEndContext context) : context_(std::move(context)) {}
  bool send(std::string text) override {
    return context_.session_outbox.try_send(std::move(text)) != SendResult::kClosed;
  }
  bool connected() const override { return context_.connected->load(); }
  void hand_to_call_end() override { start_call_end(std::move(context_)); }

 private:
  CallEndContext context_;
};

std::uint64_t elapsed_since(std::uint64_t started) {
  const std::uint64_t now = now_ms();
  return now > started ? now - started : 0;
}

void publish_status(std::string_view status, std::uint64_t elapsed, bool sharing) {
  emit_event(kPanelEvent, Json(status_message(status, elapsed, sharing)));
}

// Tells the pages, and the launch log, when the running call stops hearing a
// side, and when a lost microphone is heard again; each once (a server that
// ends fails both of its streams). Shared by the call's audio streams; they
// call from the sound server's threads.
class LossNotice {
 public:
  void tell(const CaptureLoss& loss) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (loss.kind == CaptureLoss::kMicrophoneBack) {
        if (!microphone_lost_) return;
        microphone_lost_ = false;  // a later loss is told again
      } else {
        if (std::exchange(told_[loss.kind], true) && (loss.kind != CaptureLoss::kMicrophone || microphone_lost_)) {
          return;
        }
        microphone_lost_ = true;
      }
    }
    launch_log(loss_log_line(loss));
    emit_event(kPanelEvent, Json(capture_lost_message(loss.kind)));
  }

 private:
  static std::string loss_log_line(const CaptureLoss& loss) {
    switch (loss.kind) {
      case CaptureLoss::kMicrophone:
        return "capture: the microphone went away during the call (" + loss.reason + ")";
      case CaptureLoss::kSoundServer:
        return "capture: the sound server went away during the call (" + loss.reason + ")";
      case CaptureLoss::kMicrophoneBack:
        break;
    }
    return "capture: a microphone is heard again";
  }

  std::mutex mu_;
  bool told_[2] = {false, false};  // losses by CaptureLoss::Kind; guarded by mu_
  bool microphone_lost_ = false;   // told a loss and not yet the microphone's return; guarded by mu_
};

LossReporter loss_reporter() {
  return [notice = std::make_shared<LossNotice>()](const CaptureLoss& loss) { notice->tell(loss); };
}

// The link of a new call: outboxes, flags, the transcription thread, the
// start hello, the session thread and the "live" status. `token` was fetched
// before (outside every lock).
struct OpenedLink {
  CallEndContext end;
  std::shared_ptr<CallContext> context;
};
OpenedLink open_session_link(const StoreAccess& store_access, const std::string& session_id, CaptureReceiver capture,
                             bool keep, const std::string& token) {
  auto context = std::make_shared<CallContext>(session_id, store_access);
  auto device_lines = std::make_shared<DeviceLines>(session_id, store_access);
  NewLink link = new_link(session_id, keep, [context](std::string text) { handle_server_message(*context, text); });
  TranscriptionInputs in;
  in.session_id = session_id;
  in.capture = std::move(capture);
  in.media = [media = link.media](std::string text) { return media.try_send(std::move(text)); };
  in.session = [session = link.session](std::string text) {
    return session.try_send(std::move(text)) != SendResult::kClosed;
  };
  in.connected = link.inputs.connected;
  in.stop = link.inputs.stop;
  in.call_language = read_call_language;
  in.device_lines = device_lines;
  auto inputs = std::make_shared<TranscriptionInputs>(std::move(in));
  spawn_detached("transcription", [inputs] { transcribe_call(std::move(*inputs)); });
  link.media.reset();                                                   // the transcription holds the only media sender
  (void)link.session.try_send(hello_message(session_id, token, keep));  // first item, before the link runs
  CallEndContext end{session_id,   link.session,           link.inputs.stop, link.inputs.connected,
                     store_access, std::move(device_lines)};
  start_session_link(std::move(link.inputs));
  handle_server_message(*context, status_message("live", 0, false));
  return {std::move(end), std::move(context)};
}

// Takes the running call out of the state and marks it finishing.
// Requires: the capture-state lock, and a call in it.
ActiveCapture take_call(CaptureState& state) {
  ActiveCapture call = std::move(*state.call);
  state.call.reset();
  call_finishing().store(true);
  return call;
}

// The stop proper, without the capture-state lock: finishing the recording
// waits for ffmpeg, and the level meters' polls must not wait with it.
void stop_call(ActiveCapture call) {
  const std::uint64_t elapsed = elapsed_since(call.started_ms);
  stop_capture_streams(call.streams);
  if (!call.keep) {
    std::error_code ignored;  // the recording need not exist
    if (auto path = recording_path(call.session_id)) std::filesystem::remove(*path, ignored);
  }
  if (call.link) call.link->hand_to_call_end();
  publish_status("ended", elapsed, false);
}

// Marks a start under way for its lifetime (voice input and a stop see it).
class StartingMark {
 public:
  StartingMark() { set(true); }
  ~StartingMark() {
    if (armed_) set(false);
  }
  void disarm() { armed_ = false; }

 private:
  static void set(bool on) {
    auto state = capture_state().lock_anyway();
    state->starting = on;
    if (!on) state->stop_when_started = false;
  }
  bool armed_ = true;
};

// Checks and choices of a start that need no slow work.
struct Plan {
  std::string session_id;
  bool keep = true;
  bool microphone_only = false;
  std::optional<std::filesystem::path> recording;
  std::optional<ChosenSource> source;
};

Result<Plan> plan_start(const StoreAccess& store_access, const CallStartArgs& args) {
  Plan plan;
  auto id = new_session_id();
  if (!id) return std::unexpected(id.error());
  plan.session_id = *id;
  plan.microphone_only = args.microphone_only.value_or(false);
  if (plan.microphone_only) clear_chosen_source();
  auto store_handle = store_access.get();
  if (!store_handle) return std::unexpected(store_handle.error());
  if (auto reset = reset_detection(**store_handle, plan.microphone_only); !reset) return std::unexpected(reset.error());
  plan.keep = args.keep.value_or(true);
  if (args.record_video.value_or(false)) {
    if (!plan.keep || plan.microphone_only) return fail(kRecordingNeedsSource);
    const auto path = recording_path(plan.session_id);
    if (!path || !path->has_parent_path()) return fail("Invalid recording folder");
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return fail(ec.message());
    plan.recording = *path;
  }
  if (!plan.microphone_only) plan.source = take_chosen_source();
  return plan;
}

Status record_session(const StoreAccess& store_access, const Plan& plan, const CallStartArgs& args) {
  auto store_handle = store_access.get();
  if (!store_handle) return std::unexpected(store_handle.error());
  auto timeline = (*store_handle)->timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  return insert_call_session(**timeline, plan.session_id, plan.keep, args.project);
}

// The running call's id, or none; fails on a poisoned lock.
Result<std::optional<std::string>> running_call() {
  auto state = capture_state().lock();
  if (!state) return std::unexpected(state.error());
  if ((*state)->call) return std::optional((*state)->call->session_id);
  return std::optional<std::string>();
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string status_message(std::string_view status, std::uint64_t elapsed_ms, bool sharing) {
  Json j = Json::object();
  j["elapsedMs"] = elapsed_ms;
  j["sharing"] = sharing;
  j["status"] = std::string(status);
  j["t"] = "status";
  return dump_json(j);
}

std::string capture_lost_message(CaptureLoss::Kind kind) {
  Json j = Json::object();
  switch (kind) {
    case CaptureLoss::kMicrophone:
      j["code"] = "microphone_lost";
      j["message"] = kMicrophoneLost;
      break;
    case CaptureLoss::kSoundServer:
      j["code"] = "audio_lost";
      j["message"] = kSoundSystemLost;
      break;
    case CaptureLoss::kMicrophoneBack:
      j["code"] = "microphone_back";
      j["message"] = kMicrophoneBack;
      break;
  }
  j["t"] = "error";
  return dump_json(j);
}

Result<std::string> new_session_id() {
  auto hex = random_uuid_hex();
  if (!hex) return std::unexpected(hex.error());
  return *canonical_uuid(*hex);
}

Status insert_call_session(Db& timeline, const std::string& id, bool keep, const std::optional<std::string>& project) {
  const std::string title = project ? "Call · " + *project : "Call";
  auto inserted = timeline.execute(
      "INSERT INTO sessions (id, started_at, title, keep, project) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ','now'), "
      "?2, ?3, ?4)\n"
      "         ON CONFLICT(id) DO NOTHING",
      id, title, std::int64_t{keep ? 1 : 0}, project);
  if (!inserted) return std::unexpected(inserted.error());
  if (!keep) return {};
  auto ts = now_iso_utc(timeline);
  if (!ts) return std::unexpected(ts.error());
  Event event;
  event.id = "call-start-" + id;
  event.ts = *ts;
  event.kind = EventKind::kCallStart;
  event.project = project;
  event.actor = Actor::kSystem;
  event.text = "call start";
  return insert_call_event(timeline, id, event);
}

Result<std::string> capture_start(const StoreAccess& store_access, const CallStartArgs& args) {
  if (call_finishing().load()) return fail(kFinishing);
  // Another service address (KORVEL_API_URL, a development or test service)
  // decides itself whom it serves: the call starts signed out, with an empty
  // token in its hello.
  if (!service_address_overridden() && !read_account(data_dir()).signed_in) return fail(kSignIn);

  std::lock_guard start(start_lock());
  auto running = running_call();
  if (!running) return std::unexpected(running.error());
  if (*running) return **running;
  if (call_finishing().load()) return fail(kFinishing);  // a stop ran while this start waited
  StartingMark starting;

  auto plan = plan_start(store_access, args);
  if (!plan) return std::unexpected(plan.error());
  // Slow work, with no capture-state lock held: the token may be refreshed
  // over the network, the microphone is waited for, the stream started.
  const std::string token = token_keeper().fresh_access_token().value_or("");
  auto streams = start_capture_streams(args.share, std::move(plan->source), plan->recording, plan->microphone_only,
                                       loss_reporter());
  if (!streams) return std::unexpected(streams.error());
  OpenedLink link = open_session_link(store_access, plan->session_id, std::move(streams->queue), plan->keep, token);
  link.context->set_outbox(link.end.session_outbox);
  if (auto recorded = record_session(store_access, *plan, args); !recorded) {
    queue_bye(link.end.session_outbox, *link.end.stop);
    stop_capture_streams(*streams);
    if (plan->recording) {
      std::error_code ignored;  // it may never have been written
      std::filesystem::remove(*plan->recording, ignored);
    }
    release_call_end(std::move(link.end));
    return std::unexpected(recorded.error());
  }

  std::optional<ActiveCapture> stopped;
  {
    auto state = capture_state().lock_anyway();  // a start under way owns the state's call slot
    state->call =
        ActiveCapture{plan->session_id, std::move(*streams), std::make_unique<LiveCallLink>(std::move(link.end)),
                      now_ms(),         args.share,          plan->keep};
    state->starting = false;
    starting.disarm();
    if (std::exchange(state->stop_when_started, false)) stopped = take_call(*state);
  }
  if (stopped) stop_call(std::move(*stopped));
  return plan->session_id;
}

Json capture_stop() {
  std::optional<ActiveCapture> call;
  {
    auto state = capture_state().lock();
    if (!state) return nullptr;
    if (!(*state)->call) {
      if ((*state)->starting) (*state)->stop_when_started = true;
      return nullptr;
    }
    call = take_call(**state);
  }
  stop_call(std::move(*call));
  return nullptr;
}

Json capture_keep(bool keep) {
  std::shared_ptr<ScreenStream> screen;  // whose recording goes, once the lock is released
  {
    auto state = capture_state().lock();
    if (!state || !(*state)->call) return nullptr;
    ActiveCapture& call = *(*state)->call;
    call.keep = keep;
    if (!keep && call.streams.has_screen_stream) screen = call.streams.screen;
  }
  if (screen) discard_recording(*screen);
  return nullptr;
}

Json capture_share(bool on) {
  auto state = capture_state().lock();
  if (!state || !(*state)->call) return nullptr;
  ActiveCapture& call = *(*state)->call;
  call.sharing = call.streams.has_screen_stream && on;
  set_stream_sharing(call.streams, on);
  publish_status("live", elapsed_since(call.started_ms), call.sharing);
  return nullptr;
}

Status register_call_commands(CommandTable& table, const StoreAccess& store_access) {
  std::vector<Command> commands = {
      {.name = "capture_start",
       .args = {{"share", ArgType::kFlag, {}},
                {"keep", ArgType::kOptionalFlag, {}},
                {"recordVideo", ArgType::kOptionalFlag, {}},
                {"microphoneOnly", ArgType::kOptionalFlag, {}},
                {"project", ArgType::kOptionalText, {}}},
       .body = [store_access](const CommandArgs& a) -> Result<Json> {
         auto id =
             capture_start(store_access, {a.flag("share"), a.optional_flag("keep"), a.optional_flag("recordVideo"),
                                          a.optional_flag("microphoneOnly"), a.optional_text("project")});
         if (!id) return std::unexpected(id.error());
         return Json(*id);
       },
       .thread = Thread::kOffMain,
       .answer = "text"},
      {.name = "capture_stop",
       .body = [](const CommandArgs&) -> Result<Json> { return capture_stop(); },
       .thread = Thread::kOffMain},
      {.name = "capture_keep",
       .args = {{"keep", ArgType::kFlag, {}}},
       .body = [](const CommandArgs& a) -> Result<Json> { return capture_keep(a.flag("keep")); },
       .thread = Thread::kOffMain},
      {.name = "capture_share",
       .args = {{"on", ArgType::kFlag, {}}},
       .body = [](const CommandArgs& a) -> Result<Json> { return capture_share(a.flag("on")); }},
      {.name = "session_send",
       .args = {{"msg", ArgType::kText, {}}},
       .body = [](const CommandArgs& a) -> Result<Json> {
         auto state = capture_state().lock();
         if (!state || !(*state)->call || !(*state)->call->link) return Json(false);
         // A link that has ended takes nothing more: say so rather than let the
         // page believe its message went out.
         if (!(*state)->call->link->send(a.text("msg"))) return std::unexpected(Error{kLinkClosed});
         return Json(true);
       }},
      // The live page offers its screen-sharing switch only when the running
      // call has a screen stream (never during a microphone-only call).
      {.name = "capture_watch_available",
       .body = [](const CommandArgs&) -> Result<Json> {
         auto state = capture_state().lock();
         return Json(state && (*state)->call && (*state)->call->streams.has_screen_stream);
       },
       .answer = "boolean"},
      {.name = "session_connected",
       .body = [](const CommandArgs&) -> Result<Json> {
         auto state = capture_state().lock();
         return Json(state && (*state)->call && (*state)->call->link && (*state)->call->link->connected());
       },
       .answer = "boolean"},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
