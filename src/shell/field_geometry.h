// Where the quick-ask panel goes and how tall it may grow: the arithmetic
// alone, in the monitor's physical pixels in and logical points out (points
// are pixels divided by the monitor's scale factor).
#pragma once

#include <optional>

namespace korvel {

inline constexpr double kFieldWidth = 420;      // the panel's width in points
inline constexpr double kFieldMargin = 14;      // gap to the right edge, below the top band, above the bottom
inline constexpr double kFieldTopBand = 38;     // free band at the monitor's top
inline constexpr double kFieldAssumedTop = 52;  // the panel's top when its position cannot be read
inline constexpr double kFieldMinHeight = 56;   // the smallest height applied
inline constexpr double kFieldMinRoom = 320;    // the room reported is never less
inline constexpr double kFieldRoomNoMonitor = 760;

// A monitor as the desktop reports it: top-left origin, y downward, physical
// pixels; the work area is the part not taken by panels and docks.
struct FieldMonitor {
  double x = 0, y = 0, width = 0, height = 0;
  double work_y = 0, work_height = 0;
  double scale = 1;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The panel's top-left corner in points: at the monitor's top right, 14 from
// its right edge and 52 below its top. None when the scale is not a positive
// finite number (the panel then stays where it is).
std::optional<Point> field_position(const FieldMonitor& monitor);

struct FieldFit {
  double applied = 0;  // the height to give the panel, in points
  double room = 0;     // the height it may have, answered to the page
};

// Fits a wanted height: room is from the panel's top (`top_pixels`, its outer
// position's y in pixels; none: 52 points) down to 14 points above the work
// area's bottom, at least 320, or 760 without a monitor (or with a scale that
// is not a positive finite number); the height applied is `wanted` raised to
// at least 56 and then lowered to at most the room.
FieldFit field_fit(double wanted, const std::optional<FieldMonitor>& monitor, std::optional<double> top_pixels);

}  // namespace korvel
