// The page event emitter: recorded when one is installed, dropped otherwise.
#include "base/events.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace korvel {
namespace {

TEST(Events, TheRecorderSeesEventsAndNoEmitterDropsThem) {
  emit_event(kIndexEvent, Json::array());  // no emitter installed: dropped
  auto recorder = std::make_shared<RecordingEmitter>();
  set_event_emitter(recorder);
  emit_event(kIndexEvent, Json::array({1}));
  set_event_emitter(nullptr);
  emit_event(kIndexEvent, Json::array({2}));
  auto sent = recorder->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "index");
  EXPECT_EQ(sent[0].payload, Json::array({1}));
}

// Only a declared event can be sent: a name written in place does not compile.
static_assert(!std::is_invocable_v<decltype(&emit_event), const char*, const Json&>);
static_assert(std::is_invocable_v<decltype(&emit_event), const PageEvent&, const Json&>);

}  // namespace
}  // namespace korvel
