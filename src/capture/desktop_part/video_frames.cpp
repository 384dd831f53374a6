/*
 * Decides which delivered screen frames are worth sending and turns those into JPEGs. Control
 * enters at on_video_frame, which runs its checks roughly from cheap to costly: the sharing
 * switch, the buffer's shape, the hash and gate, the title rules, and last the encoder. The gate's
 * memory is the state carried from one frame to the next, so it is read and changed under the
 * handler's lock. The same clock reading drives the gate and stamps the sent frame.
 */
#include "capture/desktop_part/video_frames.h"

#include <turbojpeg.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/text.h"
#include "capture/diagnostics.h"
#include "capture/side_converter.h"
#include "platform/desktop_part/screen_capture.h"

namespace korvel {
namespace {

constexpr int kSameBits = 8;                // fewer differing bits: the same picture
constexpr std::uint64_t kStillMs = 300;     // a change must hold this long
constexpr std::uint64_t kResendMs = 10000;  // an unchanged picture goes out this often

// The wall clock can step backwards; plain unsigned subtraction would then wrap to a huge age and
// open the gate at once, so such an age counts as 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// XOR leaves a one for each differing bit: 7 differences are still the same picture, 8 are a
// change.
bool same_picture(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b) < kSameBits; }

// The mean luma of one of the 8 x 9 cells.
std::uint32_t cell_luma(const std::uint8_t* pixels, std::size_t limit, std::uint64_t w, std::uint64_t h,
                        std::size_t stride, int r, int c) {
  std::uint64_t sum = 0;
  std::uint32_t count = 0;
  for (int j = 0; j < 4; ++j) {
    // Samples lie on a grid of 32 rows by 36 columns over the whole picture. The fraction stays
    // below 1, so y < h: at height 1080 the last row read is 1080 * 31 / 32 = 1046. Small pictures
    // sample some pixels more than once.
    const std::uint64_t y = h * static_cast<std::uint64_t>(4 * r + j) / 32;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t x = w * static_cast<std::uint64_t>(4 * c + i) / 36;
      const std::uint64_t at = y * stride + 4 * x;
      if (at + 2 >= limit) continue;  // the sample's blue, green and red must all lie inside
      const std::uint8_t* p = pixels + at;
      // The weights add up to 256, so the shift brings the result back to 0..255.
      sum += (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
      ++count;
    }
  }
  // A cell with no sample inside the buffer counts as black instead of dividing by zero.
  return count == 0 ? 0 : static_cast<std::uint32_t>(sum / count);
}

// At time 0 every age is 0, so an unreadable clock lets no frame through the gate.
std::uint64_t wall_ms_or_zero() { return wall_clock_ms().value_or(0); }

// The title checks of a window or tab source: true keeps the frame.
bool titles_allow(VideoFrameHandler& handler) {
  if (!handler.window_id) return true;  // a display or an application: no title rules
  const std::optional<std::string> title = handler.titles(*handler.window_id);
  if (title && title_says_secret(*title)) {
    capture_diagnostic("capture: frame dropped, the window title says it is a secret");
    return false;
  }
  // A tab source needs a title that was read and matches; the secret check above has already
  // covered it too.
  if (handler.tab_title) return title && title_matches(*handler.tab_title, *title);
  return true;
}

}  // namespace

std::uint64_t difference_hash(const std::uint8_t* pixels, std::size_t size, std::uint32_t width, std::uint32_t height,
                              std::size_t stride) {
  if (width == 0 || height == 0) return 0;
  // Only the first height * stride bytes count, and never more than exist.
  const std::uint64_t frame = static_cast<std::uint64_t>(height) * stride;
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(frame, size));
  std::uint32_t cells[8][9];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 9; ++c) cells[r][c] = cell_luma(pixels, limit, width, height, stride, r, c);
  }
  std::uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Row 2, column 3 sets bit 19. Equal neighbours leave the bit clear, so a flat picture
      // hashes to 0.
      if (cells[r][c + 1] > cells[r][c]) hash |= std::uint64_t{1} << (8 * r + c);
    }
  }
  return hash;
}

std::string hash_text(std::uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

bool frame_gate_passes(FrameGate& gate, std::uint64_t hash, std::uint64_t now_ms) {
  if (gate.last_sent && same_picture(*gate.last_sent, hash)) {
    // Going back to the sent picture forgets the change in progress; if that change returns, it
    // must hold its full time again.
    gate.candidate.reset();
    if (since(now_ms, gate.last_sent_ms) < kResendMs) return false;
    gate.last_sent_ms = now_ms;  // the stale resend keeps the first hash
    return true;
  }
  // The candidate keeps its first hash and time while it holds: first seen at 1000 ms, it is
  // refused at 1200 and passes at 1300.
  if (gate.candidate && same_picture(gate.candidate->first, hash)) {
    if (since(now_ms, gate.candidate->second) < kStillMs) return false;
    gate.last_sent = hash;
    gate.last_sent_ms = now_ms;
    gate.candidate.reset();
    return true;
  }
  // A first or different picture starts the wait afresh, so one that keeps changing does not pass
  // until it settles.
  gate.candidate = {hash, now_ms};
  return false;
}

std::string_view normalise_title(std::string_view text) {
  const std::string_view trimmed = trim_white(text);
  if (trimmed.starts_with('(')) {
    const std::size_t close = trimmed.find(") ", 1);
    // The "close > 1" test leaves "() Chat" whole; "(3) Chat" has close = 2 and continues from
    // index 4.
    if (close != std::string_view::npos && close > 1) {
      bool badge = true;
      for (std::size_t i = 1; i < close; ++i) {
        const char c = trimmed[i];
        badge = badge && ((c >= '0' && c <= '9') || c == '+');
      }
      if (badge) return trimmed.substr(close + 2);
    }
  }
  return trimmed;
}

bool title_matches(std::string_view tab_title, std::string_view window_title) {
  const std::string_view a = normalise_title(tab_title);
  const std::string_view b = normalise_title(window_title);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  // Equal lengths cannot get past starts_with here, since equal titles have already returned, so
  // the index stays inside the longer one. "Meet" matches "Meet - Browser" but not "Meeting".
  return longer.starts_with(shorter) && longer[shorter.size()] == ' ';
}

bool title_says_secret(std::string_view title) { return lower_full(title).find("password") != std::string::npos; }

std::optional<std::string> window_title(std::uint32_t window) { return x11_window_title(window); }

Result<std::string> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                std::size_t stride) {
  // The encoder takes 16-bit sides, as the frame size limits always allow.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return fail("jpeg: unsupported size");
  if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("jpeg: unsupported size");
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) return fail("jpeg: the encoder could not start");
  // Starting from null makes the encoder allocate the output itself, which is why tjFree releases
  // it.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(encoder, pixels, static_cast<int>(width), static_cast<int>(stride),
                             static_cast<int>(height), TJPF_BGRX, &out, &out_size, TJSAMP_420, 70, 0);
  // The bytes are copied, or the error text read, before the buffer and encoder they belong to are
  // released.
  Result<std::string> answer = rc == 0 ? Result<std::string>(std::string(reinterpret_cast<char*>(out), out_size))
                                       : fail(std::string("jpeg: ") + tjGetErrorStr2(encoder));
  tjFree(out);
  tjDestroy(encoder);
  return answer;
}

bool on_video_frame(VideoFrameHandler& handler, const std::uint8_t* pixels, std::size_t size, std::uint32_t width,
                    std::uint32_t height, std::size_t stride) {
  if (handler.sharing && !handler.sharing->load()) return false;
  const std::uint64_t frame = static_cast<std::uint64_t>(height) * stride;
  // The encoder is given no buffer size, so this check is what keeps its reads inside the frame.
  // The 4ull widens the product past 32 bits; a width of 1920 needs a stride of at least 7680.
  if (stride < 4ull * width || size < frame) return false;  // a short or malformed buffer
  const std::uint64_t hash = difference_hash(pixels, size, width, height, stride);
  const std::uint64_t now = handler.clock ? handler.clock() : wall_ms_or_zero();
  {
    auto gate = handler.gate.lock();
    if (!gate) return false;  // poisoned: drop the frame
    if (!frame_gate_passes(**gate, hash, now)) return false;
  }
  // The title look-up and the encoding run outside the gate's lock.
  if (!titles_allow(handler)) return false;
  auto jpeg = encode_jpeg(pixels, width, height, stride);
  if (!jpeg) return false;
  return handler.sender.send(VideoFrame{std::move(*jpeg), now, hash_text(hash), width, height});
}

}  // namespace korvel
