// The capture of one call: the microphone thread, and unless the call is
// microphone-only a screen stream of the chosen source (frames to the
// video-frame handler, the system audio as the them side, optionally an
// H.264 MP4 recording), and the meeting-tab follower. Everything feeds one
// capture queue, whose receiving end the call start hands to the
// transcription.
//
// On Linux the screen stream is a thread of our own that reads the source
// through the X11 grabber at 5 frames a second (24 when recording), scales it
// to the output size, hands each frame to the frame handler and, when
// recording, queues it with its capture time for a writer thread that pipes
// it to ffmpeg (recorder.h). The system audio is the monitor of the default
// output (PulseAudio).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "capture/capture_item.h"
#include "capture/chosen_source.h"
#include "capture/capture_streams.h"

namespace korvel {

// The output size of a source of `width` x `height`: the longer side at most
// 1920 when recording, else 1280, each side truncated, at least 2, even.
std::pair<std::uint32_t, std::uint32_t> stream_output_size(std::uint32_t width, std::uint32_t height, bool recording);

// Starts the capture of a call. `share` is the initial sharing flag;
// `source` is required unless `microphone_only`; `recording` is the MP4 path
// when a video recording was asked for. Fails with "Choose a window, screen,
// or app before starting this call.", "Korvel cannot hear either side. Check
// call permissions and your audio devices, then try again.", "Could not
// prepare the video recording." (ffmpeg cannot be started), or the screen
// layer's error when the source cannot be read. Waits up to 3 s for the
// microphone. `lost` is told when the running call stops hearing a side (the
// microphone unplugged, the sound server gone); may be empty. Requires: the
// capture-state lock (by convention of the caller).
[[nodiscard]] Result<CaptureStreams> start_capture_streams(bool share, std::optional<ChosenSource> source,
                                                           std::optional<std::filesystem::path> recording,
                                                           bool microphone_only, LossReporter lost = {});

// Stops everything: raises the stop flag, drops the microphone stop sender,
// ends the recording's picture at the stop, stops the screen stream and the
// system audio, waits for the follower to end (it reads window titles and
// holds the stream, so nothing of the call's capture runs on after the
// return), and writes "capture: stopped after me N chunks, them N chunks".
// Never fails; a second call does nothing. The recording's file is finished
// on a thread of its own (ffmpeg takes the queued pictures and the sound
// still on its way, seconds; at worst about 45 s before it is killed):
// readers of the file wait for it with wait_for_recording
// (stream_recording.h).
void stop_capture_streams(CaptureStreams& streams);

// Finishes the recording file (the queued frames handed to ffmpeg, its input
// closed, waited for until it exits); the stream goes on without recording.
// Does nothing without a recording, so a second call is harmless. Never
// fails (a failure is written as "capture: recording did not finalize:
// <text>"); a recording that got no picture is removed. Waits for ffmpeg
// (seconds).
void finalize_recording(CaptureStreams& streams);

// Ends the recording of a call that is no longer kept at once (ffmpeg is
// killed: the file is not wanted) and removes its file; the stream goes on
// without recording, and nothing happens without a recording. The caller
// shares the stream out of the call's streams under the capture-state lock
// and calls this after releasing it.
void discard_recording(ScreenStream& screen);

// Sets the screen stream's sharing flag (read by the frame handler); does
// nothing without a screen stream.
void set_stream_sharing(CaptureStreams& streams, bool on);

}  // namespace korvel
