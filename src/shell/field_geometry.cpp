#include "shell/field_geometry.h"

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

bool usable_scale(double s) { return std::isfinite(s) && s > 0; }

}  // namespace

std::optional<Point> field_position(const FieldMonitor& m) {
  if (!usable_scale(m.scale)) return std::nullopt;
  return Point{m.x / m.scale + m.width / m.scale - kFieldWidth - kFieldMargin,
               m.y / m.scale + kFieldTopBand + kFieldMargin};
}

FieldFit field_fit(double wanted, const std::optional<FieldMonitor>& monitor, std::optional<double> top_pixels) {
  double room = kFieldRoomNoMonitor;
  // A scale that cannot divide would make the room infinite or not a
  // number, which no page can use: such a monitor counts as unreadable.
  if (monitor && usable_scale(monitor->scale)) {
    const double s = monitor->scale;
    const double top = top_pixels ? *top_pixels / s : kFieldAssumedTop;
    room = std::max((monitor->work_y + monitor->work_height) / s - top - kFieldMargin, kFieldMinRoom);
  }
  return {std::min(std::max(wanted, kFieldMinHeight), room), room};
}

}  // namespace korvel
