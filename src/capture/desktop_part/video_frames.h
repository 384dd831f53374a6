// Which pictures of the shared screen reach the service: a difference hash
// per frame, a gate that lets a frame through once the picture has changed
// and then stayed still for 300 ms (or every 10 s while nothing changes),
// the title rules (never a window whose title mentions a password; for a
// browser-tab source only while the meeting tab shows), and the JPEG
// encoding of what passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "capture/capture_item.h"

namespace korvel {

// 64-bit difference hash of a BGRA frame (width x height, `stride` bytes per
// row, `size` bytes available from `pixels`): 8 x 9 cells of the mean luma
// of up to 16 samples; bit 8r+c is set when cell (r, c+1) > cell (r, c).
// Reads at most 1152 pixels. 0 when width or height is 0.
std::uint64_t difference_hash(const std::uint8_t* pixels, std::size_t size, std::uint32_t width, std::uint32_t height,
                              std::size_t stride);

// 16 lower-case hexadecimal digits, zero-padded.
std::string hash_text(std::uint64_t hash);

// The gate's memory; all empty at the start.
struct FrameGate {
  std::optional<std::uint64_t> last_sent;
  std::uint64_t last_sent_ms = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> candidate;  // hash, first seen (ms)
};

// Decides one frame of `hash` seen at `now_ms`: true lets it through (and
// records it as sent). Fewer than 8 differing bits count as the same picture.
bool frame_gate_passes(FrameGate& gate, std::uint64_t hash, std::uint64_t now_ms);

// Trims white space and drops a leading unread badge such as "(3) " or
// "(99+) ".
std::string_view normalise_title(std::string_view text);

// Both normalised and non-empty, and equal, or one a prefix of the other
// with a space right after it in the longer. Byte-exact, case included.
bool title_matches(std::string_view tab_title, std::string_view window_title);

// The title, lower-cased by full Unicode mapping, contains "password".
bool title_says_secret(std::string_view title);

// Reads a window's title; none when it cannot be read.
using TitleReader = std::function<std::optional<std::string>(std::uint32_t window)>;

// The system's title reader (X11 _NET_WM_NAME, else WM_NAME).
std::optional<std::string> window_title(std::uint32_t window);

// Encodes a BGRA picture (stride >= 4 * width) as a baseline JFIF JPEG at
// quality 70 with 4:2:0 chroma subsampling. Fails with "jpeg: <reason>".
[[nodiscard]] Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                              std::size_t stride);

// One screen stream's frame handler.
struct VideoFrameHandler {
  CaptureSender sender;                        // the call's capture queue
  std::optional<std::string> tab_title;        // a browser-tab source: the meeting tab's title
  std::optional<std::uint32_t> window_id;      // a window or tab source
  std::shared_ptr<std::atomic<bool>> sharing;  // frames are looked at only while true
  Guarded<FrameGate> gate;                     // held for the gate decision alone
  TitleReader titles = window_title;           // replaced by tests
  std::function<std::uint64_t()> clock;        // wall-clock ms; empty: the system clock
};

// Handles one delivered frame (BGRA, `stride` bytes per row, `size` bytes
// readable): hashes it, asks the gate, applies the title rules, encodes and
// sends a VideoFrame. Nothing happens while sharing is off. Answers whether
// a frame was sent (for tests and the benchmark).
bool on_video_frame(VideoFrameHandler& handler, const std::uint8_t* pixels, std::size_t size, std::uint32_t width,
                    std::uint32_t height, std::size_t stride);

}  // namespace korvel
