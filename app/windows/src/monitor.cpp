/*
 * Turns the shell's monitors into the forms the other window code uses: a key and a work area for
 * the geometry store, and the screen list for the call window. It also holds the number checks and
 * saturating conversions these rest on. A last function moves a pop-up off the call window's
 * controls. No state is kept; results depend on the arguments alone.
 */
#include "qev/app/windows/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qev::app::windows {

bool is_usable_scale(double scale) {
  // `isnormal` also refuses subnormal values, with which a division could overflow: 1920 / 1e-310
  // is infinite.
  return std::isnormal(scale) && scale > 0;
}
bool is_positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

std::int32_t to_position(double v) {
  if (std::isnan(v)) return 0;
  // The bounds are tested before the cast, which is undefined for values outside the type. -2.5
  // gives -3.
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t to_size(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

namespace {
std::string whole(double v) {
  const double r = std::round(v);
  if (!std::isfinite(r)) return "0";
  return std::to_string(static_cast<long long>(r));
}
}  // namespace

// Size is logical and origin physical: "A" with 2880×1800 at 1920,0 and scale 1.5 gives
// "A:1920x1200@1920,0". A new scale therefore changes the key, and sizes stored under the old one
// are no longer found.
std::string monitor_key(const Monitor& m) {
  const double s = is_usable_scale(m.scale) ? m.scale : 1.0;
  return m.name.value_or("") + ":" + whole(m.full.width / s) + "x" + whole(m.full.height / s) +
         "@" + std::to_string(m.full.x) + "," + std::to_string(m.full.y);
}

std::optional<MonitorArea> monitor_area(const Monitor& m) {
  // No fallback to 1 as in `monitor_key`: the area carries the scale on to code that multiplies by
  // it.
  if (!is_usable_scale(m.scale)) return std::nullopt;
  return MonitorArea{monitor_key(m),
                     {m.work.width / m.scale, m.work.height / m.scale},
                     {static_cast<double>(m.work.x), static_cast<double>(m.work.y)},
                     m.scale};
}

std::vector<PillScreen> screens_from_monitors(const std::vector<Monitor>& monitors,
                                              std::optional<Point> primary_position) {
  std::vector<PillScreen> out;
  out.reserve(monitors.size());
  std::size_t index = 0;
  for (const Monitor& m : monitors) {
    PillScreen s;
    // The place counts from 0 and includes named monitors, so a second, unnamed one gets "1".
    s.id = m.name ? *m.name : std::to_string(index);
    // An unusable scale factor is never divided by: such a monitor counts as 1.
    const double scale = is_usable_scale(m.scale) ? m.scale : 1.0;
    s.x = m.work.x / scale;
    s.y = m.work.y / scale;
    s.width = m.work.width / scale;
    s.height = m.work.height / scale;
    // Matched by the physical origin of the full rectangle; monitors sharing that origin are all
    // marked.
    s.primary =
        primary_position && primary_position->x == m.full.x && primary_position->y == m.full.y;
    out.push_back(std::move(s));
    ++index;
  }
  return out;
}

tavro::support::Result<std::vector<PillScreen>, std::string> list_screens(
    const std::optional<std::vector<Monitor>>& monitors, const std::optional<Monitor>& primary) {
  // Only a failed query is an error; an empty list succeeds with no records.
  if (!monitors) return tavro::support::err(std::string(kScreensUnreadable));
  std::optional<Point> at;
  if (primary)
    at = Point{static_cast<double>(primary->full.x), static_cast<double>(primary->full.y)};
  return screens_from_monitors(*monitors, at);
}

std::pair<std::int32_t, std::int32_t> clear_of(const PhysicalRect& popup,
                                               const PhysicalRect& keep_clear,
                                               const PhysicalRect& work, std::int32_t margin) {
  using I = std::int64_t;
  const I m = std::max<I>(margin, 0);
  const I w = popup.width, h = popup.height;
  const auto right = [](I x, I width) { return x + width; };
  // Overlap with the call window grown by the margin.
  const auto covers = [&](I x, I y) {
    // Strict comparisons: a pop-up exactly `margin` away does not cover. Controls of 480×80 at
    // 1000,40 with margin 8 move a 200×300 pop-up from 1100,100 to 1100,128, given room in the
    // work area.
    return x < right(keep_clear.x, keep_clear.width) + m && keep_clear.x - m < right(x, w) &&
           y < right(keep_clear.y, keep_clear.height) + m && keep_clear.y - m < right(y, h);
  };
  const auto inside = [&](I x, I y) {
    return x >= work.x + m && y >= work.y + m && right(x, w) <= right(work.x, work.width) - m &&
           right(y, h) <= right(work.y, work.height) - m;
  };
  const std::pair<std::int32_t, std::int32_t> stay{popup.x, popup.y};
  if (!covers(popup.x, popup.y) || keep_clear.width == 0 || keep_clear.height == 0) return stay;
  const I below = right(keep_clear.y, keep_clear.height) + m;
  const I above = keep_clear.y - m - h;
  const I left = keep_clear.x - m - w;
  const I beside = right(keep_clear.x, keep_clear.width) + m;
  const std::pair<I, I> tries[] = {
      {popup.x, below}, {popup.x, above}, {left, popup.y}, {beside, popup.y}};
  for (const auto& [x, y] : tries)
    if (inside(x, y) && !covers(x, y))
      return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  return stay;
}

}  // namespace qev::app::windows
