// Events sent to the pages: a named event with a JSON payload, delivered by
// whoever shows the pages (the desktop shell) through one process-wide
// emitter. Kept apart from the command table: a subsystem that only reports
// progress needs neither commands nor their table.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/page_events.h"

namespace korvel {

// Delivers named events with a JSON payload to whoever shows them. emit must
// never block (queue and return).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Records every event; for tests.
class RecordingEmitter : public EventEmitter {
 public:
  struct Sent {
    std::string name;
    Json payload;
  };
  void emit(std::string_view name, const Json& payload) override;
  std::vector<Sent> sent() const;

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
};

// Installs the process-wide emitter (null: events are dropped, the default).
// Process-wide: the pages are one audience, reached from every subsystem.
void set_event_emitter(std::shared_ptr<EventEmitter> emitter);

// Sends one of the declared page events through the process-wide emitter;
// never blocks on it.
void emit_event(const PageEvent& event, const Json& payload);

}  // namespace korvel
