/*
 * Picks a monitor for the panel, cuts the panel's height to its work area and returns a logical
 * size with a physical position. The position comes from the anchor or the bottom right corner and
 * is then clamped with a gap. Anchor and monitors are compared in physical pixels.
 */
#include "qev/app/windows/panel_place.hpp"

#include <algorithm>
#include <cmath>

namespace qev::app::windows {

namespace {
bool holds(const PhysicalRect& r, double x, double y) {
  // Right and bottom edges are excluded, so a point on a shared edge belongs to one neighbour.
  // Doubles keep a negative origin from wrapping in unsigned arithmetic.
  return x >= r.x && y >= r.y && x < static_cast<double>(r.x) + r.width &&
         y < static_cast<double>(r.y) + r.height;
}
}  // namespace

std::optional<PanelPlacement> place_panel(const std::vector<Monitor>& monitors,
                                          const std::optional<Monitor>& current,
                                          const std::optional<AnchorRect>& anchor, double height) {
  const Monitor* used = nullptr;
  if (anchor) {
    const double cx = anchor->x + anchor->width * 0.5;
    const double cy = anchor->y + anchor->height * 0.5;
    for (const Monitor& m : monitors) {
      if (holds(m.full, cx, cy)) {
        used = &m;
        break;
      }
    }
  }
  if (used == nullptr && current) used = &*current;
  if (used == nullptr && !monitors.empty()) used = &monitors.front();
  if (used == nullptr) return std::nullopt;

  const double s = is_usable_scale(used->scale) ? used->scale : 1.0;
  const double wx = used->work.x;
  const double wy = used->work.y;
  const double ww = used->work.width;
  const double wh = used->work.height;
  // Leaves 6 logical pixels above and below: 1560 physical at scale 1.5 allows 1028.
  const double h = std::min(height, std::max(wh / s - 12.0, 1.0));
  const double m = 6.0 * s;
  const double pw = kPanelWidth * s;
  const double ph = h * s;

  double x = 0;
  double y = 0;
  if (anchor) {
    // Right edges line up: an anchor at 1700, 24 wide, gives 1404 at scale 1.
    x = anchor->x + anchor->width - pw;
    y = anchor->y + anchor->height + m;
  } else {
    x = wx + ww - m - pw;
    y = wy + wh - m - ph;
  }
  const double lo_x = wx + m;
  const double lo_y = wy + m;
  // On a work area too small for the panel, the left and top gaps win.
  const double hi_x = std::max(wx + ww - m - pw, lo_x);
  const double hi_y = std::max(wy + wh - m - ph, lo_y);
  x = std::min(std::max(x, lo_x), hi_x);
  y = std::min(std::max(y, lo_y), hi_y);
  return PanelPlacement{{kPanelWidth, h}, to_position(x), to_position(y)};
}

bool is_valid_panel_report(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && std::abs(width - kPanelWidth) <= 0.5 &&
         height >= 40.0 && height <= 1000.0;
}

}  // namespace qev::app::windows
