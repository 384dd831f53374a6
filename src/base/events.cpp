#include "base/events.h"

namespace korvel {
namespace {

std::mutex emitter_mu;
std::shared_ptr<EventEmitter> emitter;  // guarded by emitter_mu; null: events are dropped

}  // namespace

void RecordingEmitter::emit(std::string_view name, const Json& payload) {
  std::lock_guard<std::mutex> l(mu_);
  sent_.push_back(Sent{std::string(name), payload});
}

std::vector<RecordingEmitter::Sent> RecordingEmitter::sent() const {
  std::lock_guard<std::mutex> l(mu_);
  return sent_;
}

void set_event_emitter(std::shared_ptr<EventEmitter> e) {
  std::lock_guard<std::mutex> l(emitter_mu);
  emitter = std::move(e);
}

void emit_event(const PageEvent& event, const Json& payload) {
  std::shared_ptr<EventEmitter> target;
  {
    std::lock_guard<std::mutex> l(emitter_mu);
    target = emitter;
  }
  if (target) target->emit(event.name, payload);  // emitters queue and return: no lock is held here
}

}  // namespace korvel
