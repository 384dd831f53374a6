// One call's capture as the call's state keeps it (capture_state.h): what the
// call start made run and the stop ends. The desktop part starts and stops it
// (capture/desktop_part/screen_stream.h); the core only keeps it and reads its
// counts.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "capture/capture_item.h"

namespace korvel {

// Empty messages that stop a microphone; the microphone also stops when
// every stop sender is gone.
using StopSender = Sender<std::monostate>;
using StopReceiver = Receiver<std::monostate>;

class ScreenStream;  // the running screen stream (capture/desktop_part/screen_stream.cpp)

// One call's capture; kept in the call's ActiveCapture. Move-only; dropping
// it stops whatever still runs (as stop_capture_streams).
struct CaptureStreams {
  CaptureStreams();
  CaptureStreams(CaptureStreams&&) noexcept;
  CaptureStreams& operator=(CaptureStreams&&) noexcept;
  ~CaptureStreams();

  std::shared_ptr<ScreenStream> screen;  // none for a microphone-only call
  bool has_screen_stream = false;
  std::optional<StopSender> microphone_stop;     // present while the microphone runs
  std::shared_ptr<std::atomic<bool>> stop_flag;  // raised by the stop; ends the follower
  std::thread follower;                          // the meeting-tab follower; joined by the stop
  std::shared_ptr<CaptureStats> stats;           // the call's counts and levels
  CaptureReceiver queue;  // the call's capture queue; the call start moves it to the transcription
  bool stopped = false;
};

}  // namespace korvel
