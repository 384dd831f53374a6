// The frame gate, the difference hash, the title rules and the frame handler.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <map>
#include <vector>

#include "capture/desktop_part/video_frames.h"

namespace korvel {
namespace {

struct Picture {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
};

// A picture whose grey level at (x, y) is shade(x, y).
template <class F>
Picture picture(std::uint32_t w, std::uint32_t h, F shade) {
  Picture p{w, h, std::vector<std::uint8_t>(4ull * w * h)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = shade(x, y);
      std::uint8_t* px = &p.pixels[4ull * (y * w + x)];
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }
  return p;
}

std::string hash_of(const Picture& p) {
  return hash_text(difference_hash(p.pixels.data(), p.pixels.size(), p.width, p.height, 4ull * p.width));
}

TEST(DifferenceHash, KnownPictures) {
  EXPECT_EQ(hash_of(picture(2, 2, [](auto, auto) { return 0; })), "0000000000000000");
  EXPECT_EQ(hash_of(picture(360, 32, [](auto x, auto) { return x < 180 ? 0 : 255; })), "1818181818181818");
  EXPECT_EQ(hash_of(picture(360, 32, [](auto x, auto) { return static_cast<std::uint8_t>(x * 255 / 359); })),
            "ffffffffffffffff");
  EXPECT_EQ(difference_hash(nullptr, 0, 0, 0, 0), 0u);
}

TEST(DifferenceHash, SamplesOutsideTheBufferAreSkipped) {
  // Only the first row is there: every sample below it is skipped, and the
  // hash stays well-defined instead of reading past the end.
  Picture p = picture(360, 32, [](auto x, auto) { return x < 180 ? 0 : 255; });
  EXPECT_EQ(hash_text(difference_hash(p.pixels.data(), 4 * 360, 360, 32, 4 * 360)), "0000000000000018");
}

TEST(FrameGate, Rules) {
  const std::uint64_t a = 0, b7 = 0x7f, b8 = 0xff;
  FrameGate gate;
  EXPECT_FALSE(frame_gate_passes(gate, a, 1000));  // the first frame only becomes the candidate
  EXPECT_FALSE(frame_gate_passes(gate, a, 1299));  // still within 300 ms
  EXPECT_TRUE(frame_gate_passes(gate, b7, 1300));  // 7 bits: the same picture, held 300 ms
  EXPECT_EQ(gate.last_sent, b7);
  EXPECT_FALSE(frame_gate_passes(gate, b7, 5000));  // unchanged: nothing until 10 s
  EXPECT_TRUE(frame_gate_passes(gate, a, 11300));   // the stale resend keeps the first hash
  EXPECT_EQ(gate.last_sent, b7);
  EXPECT_FALSE(frame_gate_passes(gate, b7 ^ b8, 11400));  // 8 bits from the last sent: a change
  EXPECT_FALSE(frame_gate_passes(gate, 0xff00, 11600));   // another change restarts the wait
  EXPECT_FALSE(frame_gate_passes(gate, 0xff00, 11800));
  EXPECT_TRUE(frame_gate_passes(gate, 0xff00, 11900));
  EXPECT_EQ(gate.last_sent, 0xff00u);
}

TEST(FrameGate, ClockGoingBackCountsAsNoTimePassed) {
  FrameGate gate;
  EXPECT_FALSE(frame_gate_passes(gate, 1, 5000));
  EXPECT_FALSE(frame_gate_passes(gate, 1, 100));
}

TEST(Titles, Normalise) {
  const std::map<std::string, std::string> cases = {
      {"  (3) Weekly sync ", "Weekly sync"},
      {"(99+) Inbox", "Inbox"},
      {"() Inbox", "() Inbox"},
      {"(3a) Inbox", "(3a) Inbox"},
      {"(3)Inbox", "(3)Inbox"},
      {"(12)  two", " two"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_title(in), out) << in;
}

TEST(Titles, Matches) {
  struct Case {
    const char* tab;
    const char* window;
    bool match;
  };
  const Case cases[] = {
      {"(3) Weekly sync", "Weekly sync - Browser", true},
      {"Weekly syncs", "Weekly sync", false},
      {"weekly sync", "Weekly sync", false},
      {"Weekly sync", "Weekly sync", true},
      {"", "", false},
      {"Weekly sync", "(2) Weekly sync", true},
      {"Weekly", "Weekly-sync", false},
  };
  for (const auto& c : cases) EXPECT_EQ(title_matches(c.tab, c.window), c.match) << c.tab << " / " << c.window;
}

TEST(Titles, Secret) {
  EXPECT_TRUE(title_says_secret("Password Vault"));
  EXPECT_TRUE(title_says_secret("MYPASSWORDAPP"));
  EXPECT_TRUE(title_says_secret("PASSWORD ÄÖ"));
  EXPECT_FALSE(title_says_secret("Pass word"));
}

TEST(Jpeg, EncodesAReadableImage) {
  Picture p = picture(64, 48, [](auto x, auto y) { return static_cast<std::uint8_t>(x + y); });
  auto jpeg = encode_jpeg(p.pixels.data(), 64, 48, 256);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(
      tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &w, &h, &sub, &space),
      0);
  tjDestroy(d);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  EXPECT_EQ(sub, TJSAMP_420);
  EXPECT_EQ(jpeg->substr(6, 4), "JFIF");
}

// A handler over a fake clock and fake window titles.
struct HandlerRig {
  std::uint64_t now = 1000;
  std::map<std::uint32_t, std::string> titles;
  VideoFrameHandler handler;
  CaptureReceiver queue;
  HandlerRig() {
    auto [tx, rx] = make_channel<CaptureItem>();
    handler.sender = tx;
    queue = std::move(rx);
    handler.sharing = std::make_shared<std::atomic<bool>>(true);
    handler.clock = [this] { return now; };
    handler.titles = [this](std::uint32_t id) -> std::optional<std::string> {
      auto it = titles.find(id);
      if (it == titles.end()) return std::nullopt;
      return it->second;
    };
  }
  // Two frames 300 ms apart: what it takes for a new picture to go out.
  bool show(const Picture& p) {
    on_video_frame(handler, p.pixels.data(), p.pixels.size(), p.width, p.height, 4ull * p.width);
    now += 300;
    return on_video_frame(handler, p.pixels.data(), p.pixels.size(), p.width, p.height, 4ull * p.width);
  }
};

const Picture kHalf = picture(360, 32, [](auto x, auto) { return x < 180 ? 0 : 255; });

TEST(FrameHandler, SendsAChangedPictureAsAFrame) {
  HandlerRig rig;
  ASSERT_TRUE(rig.show(kHalf));
  auto item = rig.queue.try_recv();
  ASSERT_TRUE(item);
  const auto& frame = std::get<VideoFrame>(*item);
  EXPECT_EQ(frame.hash, "1818181818181818");
  EXPECT_EQ(frame.at_ms, 1300u);
  EXPECT_EQ(frame.width, 360u);
  EXPECT_FALSE(frame.jpeg.empty());
}

TEST(FrameHandler, NothingWhileSharingIsOffAndTheGateWaits) {
  HandlerRig rig;
  rig.handler.sharing->store(false);
  EXPECT_FALSE(rig.show(kHalf));
  EXPECT_FALSE(rig.handler.gate.lock().value()->candidate.has_value());
  rig.handler.sharing->store(true);
  EXPECT_TRUE(rig.show(kHalf));
}

TEST(FrameHandler, TitleRules) {
  struct Case {
    std::optional<std::uint32_t> window;
    std::optional<std::string> tab;
    std::optional<std::string> title;
    bool sent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},       // a display: no title rules
      {7, std::nullopt, "Notes", true},                       // a window
      {7, std::nullopt, "My password vault", false},          // never a secret window
      {7, std::nullopt, std::nullopt, true},                  // a window without a title
      {7, "(3) Weekly sync", "Weekly sync - Browser", true},  // the meeting tab
      {7, "Weekly sync", "Inbox - Browser", false},           // another tab
      {7, "Weekly sync", std::nullopt, false},                // a tab whose title cannot be read
      {7, "Weekly sync", "Weekly sync PASSWORD", false},      // the secret rule first
  };
  for (const auto& c : cases) {
    HandlerRig rig;
    rig.handler.window_id = c.window;
    rig.handler.tab_title = c.tab;
    if (c.title) rig.titles[7] = *c.title;
    EXPECT_EQ(rig.show(kHalf), c.sent) << c.title.value_or("(none)") << " / " << c.tab.value_or("(none)");
    if (!c.sent) {
      // Dropped frames still count as sent for the gate: the log line comes
      // at most once every 10 seconds.
      EXPECT_TRUE(rig.handler.gate.lock().value()->last_sent.has_value());
    }
  }
}

}  // namespace
}  // namespace korvel
