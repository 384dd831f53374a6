// The audio input over PulseAudio's asynchronous API: one threaded main loop
// per connection; every wait for the server is bounded by a timer on that
// loop, so a server that does not answer gives an error, never a hang.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_part/audio_input.h"

namespace korvel {
namespace {

constexpr pa_usec_t kServerWait = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;  // one delivery per 20 ms

Error server_error(const std::string& what) { return Error{"audio server: " + what}; }

// A connected context on its own threaded main loop. All pa_* calls on the
// context or its streams are made with the loop's lock held (`Lock`).
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open() {
    auto c = std::unique_ptr<Connection>(new Connection());
    if (c->loop_ == nullptr) return std::unexpected(server_error("cannot create a main loop"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "korvel");
    if (c->context_ == nullptr) return std::unexpected(server_error("cannot create a context"));
    pa_context_set_state_callback(c->context_, &Connection::signal_cb, c->loop_);
    // Never start a server of our own: the desktop session runs one.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(server_error(pa_strerror(pa_context_errno(c->context_))));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(server_error("cannot start its thread"));
    c->started_ = true;
    Lock l(*c);
    auto ready = c->wait_until([&] {
      const pa_context_state_t s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready) return std::unexpected(server_error("no answer"));
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
      return std::unexpected(server_error(pa_strerror(pa_context_errno(c->context_))));
    }
    return c;
  }

  ~Connection() {
    if (context_ != nullptr) {
      {
        Lock l(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      // The loop thread must be stopped before the context is freed.
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_context_unref(context_);
    } else if (started_) {
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() { return context_; }
  pa_threaded_mainloop* loop() { return loop_; }

  // Waits (lock held) until `done` or the server wait has passed; false on
  // the time-out. A timer on the loop wakes the waiter at the deadline.
  template <class Done>
  bool wait_until(Done done) {
    bool expired = false;
    Expiry expiry{loop_, &expired};
    pa_time_event* timer = nullptr;
    if (context_ != nullptr) {
      timer = pa_context_rttime_new(context_, pa_rtclock_now() + kServerWait, &Connection::expire_cb, &expiry);
    }
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // Runs an introspection operation to its end (lock held); false when the
  // server did not finish it in time.
  bool finish(pa_operation* op) {
    if (op == nullptr) return false;
    const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  static void signal_cb(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  struct Expiry {
    pa_threaded_mainloop* loop;
    bool* expired;
  };
  static void expire_cb(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* e = static_cast<Expiry*>(data);
    *e->expired = true;
    pa_threaded_mainloop_signal(e->loop, 0);
  }

  Connection() : loop_(pa_threaded_mainloop_new()) {}

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// What the server says of its defaults, gathered under the loop's lock.
struct Lookup {
  pa_threaded_mainloop* loop = nullptr;
  std::string default_source;
  std::string default_sink;
  std::optional<pa_sample_spec> source_spec;
  bool source_is_monitor = false;
  std::string sink_monitor;
};

void server_info_cb(pa_context*, const pa_server_info* info, void* data) {
  auto* l = static_cast<Lookup*>(data);
  if (info != nullptr) {
    if (info->default_source_name != nullptr) l->default_source = info->default_source_name;
    if (info->default_sink_name != nullptr) l->default_sink = info->default_sink_name;
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

void source_info_cb(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* l = static_cast<Lookup*>(data);
  if (eol == 0 && info != nullptr) {
    l->source_spec = info->sample_spec;
    l->source_is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  }
  pa_threaded_mainloop_signal(l->loop, 0);
}

void sink_info_cb(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* l = static_cast<Lookup*>(data);
  if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) l->sink_monitor = info->monitor_source_name;
  pa_threaded_mainloop_signal(l->loop, 0);
}

// The server's default source and sink names. Requires: the lock.
Result<Lookup> server_defaults(Connection& c) {
  Lookup l{c.loop()};
  if (!c.finish(pa_context_get_server_info(c.context(), server_info_cb, &l))) {
    return std::unexpected(server_error("no answer"));
  }
  return l;
}

// The microphone: the default source and its sample spec. Requires: the lock.
Result<std::pair<std::string, pa_sample_spec>> find_microphone(Connection& c) {
  auto defaults = server_defaults(c);
  if (!defaults) return std::unexpected(defaults.error());
  Lookup& l = *defaults;
  if (l.default_source.empty()) return fail("no microphone");
  if (!c.finish(pa_context_get_source_info_by_name(c.context(), l.default_source.c_str(), source_info_cb, &l))) {
    return std::unexpected(server_error("no answer"));
  }
  // A server without an input falls back to the monitor of an output, which
  // would record the other side as ours.
  if (!l.source_spec || l.source_is_monitor) return fail("no microphone");
  return std::pair{l.default_source, *l.source_spec};
}

// The monitor source of the default sink. Requires: the lock.
Result<std::string> find_system_audio(Connection& c) {
  auto defaults = server_defaults(c);
  if (!defaults) return std::unexpected(defaults.error());
  Lookup& l = *defaults;
  if (l.default_sink.empty()) return fail("no system audio");
  if (!c.finish(pa_context_get_sink_info_by_name(c.context(), l.default_sink.c_str(), sink_info_cb, &l))) {
    return std::unexpected(server_error("no answer"));
  }
  if (l.sink_monitor.empty()) return fail("no system audio");
  return l.sink_monitor;
}

AudioInputConfig config_of(const pa_sample_spec& spec) {
  const bool is_float = spec.format == PA_SAMPLE_FLOAT32LE || spec.format == PA_SAMPLE_FLOAT32BE;
  return {spec.rate, spec.channels, is_float ? SampleFormat::kF32 : SampleFormat::kI16};
}

class PulseInput final : public AudioInput {
 public:
  PulseInput(std::unique_ptr<Connection> connection, AudioCallbacks callbacks, SampleFormat format, bool stay)
      : connection_(std::move(connection)), callbacks_(std::move(callbacks)), format_(format), stay_(stay) {}

  ~PulseInput() override {
    if (stream_ != nullptr) {
      Connection::Lock l(*connection_);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_.reset();  // stops the loop thread: no callback runs after this
  }

  // Creates and connects the record stream and waits until it runs.
  Status start(const std::string& device, const AudioInputConfig& config) {
    pa_sample_spec spec{};
    spec.format = format_ == SampleFormat::kF32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.rate = config.rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(server_error("invalid sample format"));

    Connection::Lock l(*connection_);
    stream_ = pa_stream_new(connection_->context(), "korvel capture", &spec, nullptr);
    if (stream_ == nullptr) return std::unexpected(server_error(pa_strerror(pa_context_errno(connection_->context()))));
    pa_stream_set_state_callback(stream_, &PulseInput::state_cb, this);
    pa_stream_set_read_callback(stream_, &PulseInput::read_cb, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    // A stream that stays is killed with its device rather than moved.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (stay_ ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return std::unexpected(server_error(pa_strerror(pa_context_errno(connection_->context()))));
    }
    const bool settled = connection_->wait_until([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return std::unexpected(server_error("the stream did not start"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(server_error(pa_strerror(pa_context_errno(connection_->context()))));
    }
    running_ = true;
    return {};
  }

 private:
  static void state_cb(pa_stream* s, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    // Only a stream that ran reports a failure, once; a failed start is
    // answered by start().
    if (!self->running_ || pa_stream_get_state(s) != PA_STREAM_FAILED) return;
    self->running_ = false;
    if (!self->callbacks_.on_error) return;
    // A dead server fails the context first, then each of its streams; a
    // device that goes kills only the streams on it ("Entity killed").
    pa_context* context = pa_stream_get_context(s);
    const StreamLoss loss =
        pa_context_get_state(context) == PA_CONTEXT_READY ? StreamLoss::kDeviceGone : StreamLoss::kServerGone;
    self->callbacks_.on_error(loss, pa_strerror(pa_context_errno(context)));
  }

  static void read_cb(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    const void* bytes = nullptr;
    size_t size = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      if (bytes != nullptr) self->deliver(bytes, size);
      // else: a hole in the stream (nothing was recorded there); skip it
      pa_stream_drop(s);
    }
  }

  void deliver(const void* bytes, size_t size) {
    if (format_ == SampleFormat::kF32) {
      if (callbacks_.on_f32) callbacks_.on_f32({static_cast<const float*>(bytes), size / sizeof(float)});
    } else if (callbacks_.on_i16) {
      callbacks_.on_i16({static_cast<const std::int16_t*>(bytes), size / sizeof(std::int16_t)});
    }
  }

  std::unique_ptr<Connection> connection_;
  AudioCallbacks callbacks_;
  SampleFormat format_;
  const bool stay_;  // PA_STREAM_DONT_MOVE: never moved to another device
  pa_stream* stream_ = nullptr;
  bool running_ = false;  // written and read with the loop's lock held
};

// The recording streams of one process, gathered under the loop's lock.
struct ProcessStreams {
  pa_threaded_mainloop* loop = nullptr;
  std::string pid;
  std::string name;  // empty: any
  std::vector<std::uint32_t> indices;
};

void source_output_cb(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* p = static_cast<ProcessStreams*>(data);
  if (eol == 0 && info != nullptr) {
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    const char* name = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_NAME);
    const bool named = p->name.empty() || (name != nullptr && p->name == name);
    if (pid != nullptr && p->pid == pid && named) p->indices.push_back(info->index);
  }
  pa_threaded_mainloop_signal(p->loop, 0);
}

struct Outcome {
  pa_threaded_mainloop* loop = nullptr;
  bool success = false;
};

void success_cb(pa_context*, int success, void* data) {
  auto* o = static_cast<Outcome*>(data);
  o->success = success != 0;
  pa_threaded_mainloop_signal(o->loop, 0);
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) { return format == SampleFormat::kF32 ? "f32" : "i16"; }

Result<AudioInputConfig> default_microphone_config() {
  auto connection = Connection::open();
  if (!connection) return std::unexpected(connection.error());
  Connection::Lock l(**connection);
  auto mic = find_microphone(**connection);
  if (!mic) return std::unexpected(mic.error());
  return config_of(mic->second);
}

bool microphone_available() { return default_microphone_config().has_value(); }

Result<int> end_recordings_of_process(int pid, std::string_view stream_name) {
  auto connection = Connection::open();
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  Connection::Lock l(c);
  ProcessStreams streams{c.loop(), std::to_string(pid), std::string(stream_name), {}};
  if (!c.finish(pa_context_get_source_output_info_list(c.context(), source_output_cb, &streams))) {
    return std::unexpected(server_error("no answer"));
  }
  int ended = 0;
  for (std::uint32_t index : streams.indices) {
    // A stream that ended meanwhile is refused: nothing left to end.
    Outcome outcome{c.loop()};
    if (c.finish(pa_context_kill_source_output(c.context(), index, success_cb, &outcome)) && outcome.success) ++ended;
  }
  return ended;
}

Result<std::unique_ptr<AudioInput>> start_audio_input(AudioEndpoint endpoint, const AudioInputConfig& config,
                                                      AudioCallbacks callbacks) {
  if (config.channels == 0 || config.rate == 0) return fail("audio server: no channels or a zero sample rate");
  auto connection = Connection::open();
  if (!connection) return std::unexpected(connection.error());
  std::string device;
  {
    Connection::Lock l(**connection);
    if (endpoint == AudioEndpoint::kMicrophone) {
      auto mic = find_microphone(**connection);
      if (!mic) return std::unexpected(mic.error());
      device = std::move(mic->first);
    } else {
      auto monitor = find_system_audio(**connection);
      if (!monitor) return std::unexpected(monitor.error());
      device = std::move(*monitor);
    }
  }
  auto input = std::make_unique<PulseInput>(std::move(*connection), std::move(callbacks), config.format,
                                            endpoint == AudioEndpoint::kMicrophone);
  if (auto st = input->start(device, config); !st) return std::unexpected(st.error());
  return std::unique_ptr<AudioInput>(std::move(input));
}

}  // namespace korvel
