// The quick-ask panel's place and height on a table of monitors.
#include "shell/field_geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected places are in points: the monitor's pixels divided by its scale, then 420 + 14 in from
// the right edge and 52 down from the top. At scale 2 that is 2880 / 2 - 434 = 1006, and at 1.5 it
// is 3000 / 1.5 - 434 = 1566. The origin counts too: 1920 + 2560 - 434 = 4046.
TEST(FieldGeometry, Placement) {
  struct Case {
    const char* name;
    FieldMonitor monitor;
    std::optional<Point> expected;
  };
  const Case cases[] = {
      {"2880x1800 at scale 2", {0, 0, 2880, 1800, 0, 1800, 2}, Point{1006, 52}},
      {"1920x1080 at scale 1", {0, 0, 1920, 1080, 0, 1080, 1}, Point{1486, 52}},
      {"second monitor right of the first", {1920, 0, 2560, 1440, 0, 1440, 1}, Point{4046, 52}},
      {"monitor above and left (negative origin)", {-1280, -1024, 1280, 1024, -1024, 1024, 1}, Point{-434, -972}},
      {"fractional scale", {0, 0, 3000, 2000, 0, 2000, 1.5}, Point{1566, 52}},
      {"scale 0: not moved", {0, 0, 1920, 1080, 0, 1080, 0}, std::nullopt},
      {"negative scale: not moved", {0, 0, 1920, 1080, 0, 1080, -1}, std::nullopt},
      {"scale not a number: not moved", {0, 0, 1920, 1080, 0, 1080, kNaN}, std::nullopt},
      {"infinite scale: not moved", {0, 0, 1920, 1080, 0, 1080, kInf}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(field_position(c.monitor), c.expected) << c.name;
}

// The room runs from the panel's top to 14 above the work area's end, in points, and the height is
// held between 56 and that room. A top of 104 pixels at scale 2 is 52, so 900 - 52 - 14 = 834.
TEST(FieldGeometry, Height) {
  const FieldMonitor retina{0, 0, 2880, 1800, 0, 1800, 2};  // work area ends 900 points down
  struct Case {
    const char* name;
    double wanted;
    std::optional<FieldMonitor> monitor;
    std::optional<double> top_pixels;
    double applied, room;
  };
  // The top bar case ends at 27 + 1053 = 1080, which leaves 1080 - 52 - 14 = 1014. The short one
  // would leave 234 and gets 320 instead.
  const Case cases[] = {
      {"too small: raised to 56", 10, retina, 104, 56, 834},
      {"too tall: lowered to the room", 5000, retina, 104, 834, 834},
      {"fits", 300.5, retina, 104, 300.5, 834},
      {"position unknown: top 52", 5000, retina, std::nullopt, 834, 834},
      {"panel lower down: less room", 5000, retina, 1000, 386, 386},
      {"short work area: room at least 320", 5000, FieldMonitor{0, 0, 1280, 300, 0, 300, 1}, 52, 320, 320},
      {"work area under a top bar", 5000, FieldMonitor{0, 0, 1920, 1080, 27, 1053, 1}, 52, 1014, 1014},
      {"no monitor: room 760", 5000, std::nullopt, 52, 760, 760},
      {"no monitor, small height", 10, std::nullopt, std::nullopt, 56, 760},
      {"negative height", -40, std::nullopt, std::nullopt, 56, 760},
      {"scale 0 counts as no monitor", 5000, FieldMonitor{0, 0, 1920, 1080, 0, 1080, 0}, 52, 760, 760},
      {"scale not a number counts as no monitor", 100, FieldMonitor{0, 0, 1920, 1080, 0, 1080, kNaN}, 52, 100, 760},
  };
  for (const auto& c : cases) {
    const FieldFit fit = field_fit(c.wanted, c.monitor, c.top_pixels);
    EXPECT_EQ(fit.applied, c.applied) << c.name;
    EXPECT_EQ(fit.room, c.room) << c.name;
  }
}

}  // namespace
}  // namespace korvel
