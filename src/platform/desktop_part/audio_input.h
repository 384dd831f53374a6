// Live audio input from the system's sound server (Linux: PulseAudio, or
// PipeWire through its PulseAudio interface).
//
// What capture expects of the platform: the default input device (the
// microphone) in its own configuration, and the system's output as heard by
// the user (the other side of a call), each delivered one buffer at a time
// on a thread of the audio layer as 32-bit float or signed 16-bit samples.
// Nothing here asks the user anything: on Linux an application may record
// whenever the sound server offers an input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

enum class AudioEndpoint {
  kMicrophone,   // the server's default source, unless that is only the monitor of an output
  kSystemAudio,  // the monitor of the server's default sink
};

enum class SampleFormat { kF32, kI16 };

// "f32" or "i16".
std::string_view sample_format_name(SampleFormat format);

struct AudioInputConfig {
  std::uint32_t rate = 0;      // Hz
  std::uint16_t channels = 0;  // interleaved by frame
  SampleFormat format = SampleFormat::kF32;
};

// The microphone's own configuration: its rate and channel count, and f32
// when it delivers floating-point samples, else i16. Fails with
// "no microphone" when the server has no default source or only a monitor
// of an output, and with "audio server: <reason>" when the server cannot be
// reached within a few seconds.
[[nodiscard]] Result<AudioInputConfig> default_microphone_config();

// Whether the sound server answers and offers a microphone (as
// default_microphone_config succeeding). Blocking, at most a few seconds.
bool microphone_available();

// Why a running stream ended. Either way it delivers nothing more; it is not
// started again.
enum class StreamLoss {
  kServerGone,  // the connection to the sound server failed (the server ended)
  kDeviceGone,  // the device went away (a microphone unplugged); the server still runs
};

// Called on the audio layer's thread, one buffer at a time, in order.
struct AudioCallbacks {
  std::function<void(std::span<const float>)> on_f32;         // for SampleFormat::kF32
  std::function<void(std::span<const std::int16_t>)> on_i16;  // for SampleFormat::kI16
  // A running stream failed, with the server's reason; called at most once;
  // may be empty.
  std::function<void(StreamLoss, const std::string&)> on_error;
};

// A running input stream. Destroying it stops the capture; once the
// destructor returns no callback runs and the callbacks have been released.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
};

// Starts recording `endpoint` in `config` (the server converts from the
// device's own format when they differ). A microphone stream stays on its
// device: when the device goes, the stream ends (kDeviceGone) instead of
// following the server to whatever source is left, which is often the
// monitor of the speakers, the other side of the call. Fails with "no microphone" / "no
// system audio" when the endpoint does not exist, with "audio server:
// <reason>" when the server cannot be reached or refuses the stream, and
// refuses a configuration with no channels or a zero rate.
[[nodiscard]] Result<std::unique_ptr<AudioInput>> start_audio_input(AudioEndpoint endpoint,
                                                                    const AudioInputConfig& config,
                                                                    AudioCallbacks callbacks);

// Ends every recording stream that process `pid` holds on the sound server
// (only those named `stream_name`, the stream's media name, when it is not
// empty), as when their device goes: that process's reads of them fail at
// once. Answers how many were ended (0 when it holds none); fails with
// "audio server: <reason>" when the server cannot be reached or does not
// answer within a few seconds.
[[nodiscard]] Result<int> end_recordings_of_process(int pid, std::string_view stream_name = {});

}  // namespace korvel
