/*
 * Keeps named sizes in a map and fits window rectangles into an area. Sizes must be finite and
 * above zero, or nothing is stored or returned. True or a Rect marks a change.
 */
#include "tavro/support/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tavro::support {

namespace {
constexpr double kSizeSlack = 2.0;
}

bool is_valid_size_value(double v) { return std::isfinite(v) && v > 0; }

bool record_size(SizeMap& map, const std::string& name, double width, double height) {
  if (!is_valid_size_value(width) || !is_valid_size_value(height)) return false;
  if (auto it = map.find(name); it != map.end()) {
    const Size& s = it->second;
    // Compared with the stored size, not the last one seen, so slow drift still counts: from 100,
    // 101.5 is dropped and 103 stored.
    if (is_valid_size_value(s.width) && is_valid_size_value(s.height) &&
        std::abs(s.width - width) <= kSizeSlack && std::abs(s.height - height) <= kSizeSlack) {
      return false;
    }
  }
  map[name] = Size{width, height};
  return true;
}

std::optional<Rect> clamp_window_rect(const Rect& w, const Rect& a, double m) {
  for (double v : {w.x, w.y, a.x, a.y}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  for (double v : {w.width, w.height, a.width, a.height}) {
    if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  }
  // nullopt here means the window already fits within the margin m.
  if (w.x >= a.x - m && w.y >= a.y - m && w.x + w.width <= a.x + a.width + m &&
      w.y + w.height <= a.y + a.height + m) {
    return std::nullopt;
  }
  const double width = std::min(w.width, a.width);
  const double height = std::min(w.height, a.height);
  const double cx = w.x + w.width * 0.5;
  const double cy = w.y + w.height * 0.5;
  double x = 0;
  double y = 0;
  // A window whose centre lies in the area is shifted just enough; otherwise it is centred.
  if (a.x <= cx && cx < a.x + a.width && a.y <= cy && cy < a.y + a.height) {
    x = std::min(std::max(w.x, a.x), a.x + a.width - width);
    y = std::min(std::max(w.y, a.y), a.y + a.height - height);
  } else {
    x = std::min(std::max(a.x + (a.width - width) * 0.5, a.x), a.x + a.width - width);
    y = std::min(std::max(a.y + (a.height - height) * 0.5, a.y), a.y + a.height - height);
  }
  return Rect{x, y, width, height};
}

}  // namespace tavro::support
