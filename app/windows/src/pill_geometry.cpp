/*
 * Works out where a small floating window goes on a set of screens, and turns rounded shapes into
 * whole-pixel rectangles. A PillModel carries the state: the anchor is the reference rectangle,
 * and layout_window derives the visible window from it and the last reported size. During a drag,
 * apply_drag moves only the window and the raw drag rectangle; finish_drag then turns the result
 * into a new anchor and a corner placement. Screen lists are validated before a screen is picked,
 * and clamp_on has the last word on each window position.
 */
#include "qev/app/windows/pill_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qev::app::windows {

using tavro::support::err;

namespace {

constexpr double kStepLimit = 32000;
constexpr double kOffsetLimit = 32000;

GeometryResult fail(std::string_view text) {
  return err(std::string(text));
}

// The top-left corner of a (w, h) window at the placement's corner of `s`.
std::pair<double, double> anchored(const PillPlacement& p, const PillScreen& s, double w,
                                   double h) {
  // Offsets count inwards from the chosen corner. On a screen with x 0 and width 1920, dx 20 and w
  // 300 give x = 20 at a left corner and 1920 - 20 - 300 = 1600 at a right one.
  const bool right =
      p.corner == core::PillCorner::TopRight || p.corner == core::PillCorner::BottomRight;
  const bool bottom =
      p.corner == core::PillCorner::BottomLeft || p.corner == core::PillCorner::BottomRight;
  const double x = right ? s.x + s.width - p.dx - w : s.x + p.dx;
  const double y = bottom ? s.y + s.height - p.dy - h : s.y + p.dy;
  return {x, y};
}

PillRectF anchored_clamped(const PillPlacement& p, const PillScreen& s, double w, double h) {
  const auto [x, y] = anchored(p, s, w, h);
  return clamp_on(s, x, y, w, h);
}

// fmax and fmin return the other operand when one is NaN, so a NaN value comes out as lo.
double clamp_value(double v, double lo, double hi) {
  return std::fmin(std::fmax(v, lo), hi);
}

// Casting a double outside the target range is undefined behaviour, so NaN and both ends are
// handled before the cast.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

bool finite_within(double v, double limit) {
  return std::isfinite(v) && std::fabs(v) <= limit;
}

}  // namespace

// Screens are looked up by id, so ids have to be unique and not empty. The set holds views into
// the ids in the vector and copies no text.
GeometryResult validate_screen_layout(const std::vector<PillScreen>& screens) {
  if (screens.empty() || screens.size() > 128) return fail(kScreensAmbiguous);
  std::set<std::string_view> ids;
  for (const auto& s : screens) {
    if (s.id.empty() || s.id.size() > 128 || !ids.insert(s.id).second)
      return fail(kScreensAmbiguous);
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.width) ||
        !std::isfinite(s.height) || s.width <= 16 || s.height <= 16)
      return fail(kScreensAmbiguous);
  }
  return {};
}

// Preference order is the wanted id, then the first primary screen, then the first in the list. A
// wanted id that is not present is no error, so callers must read the id of the returned screen.
// Validation comes first, which guarantees that front() has an element.
tavro::support::Result<PillScreen, std::string> select_screen(
    const std::vector<PillScreen>& screens, const std::optional<std::string>& wanted) {
  if (auto valid = validate_screen_layout(screens); !valid) return err(valid.error());
  if (wanted)
    for (const auto& s : screens)
      if (s.id == *wanted) return s;
  for (const auto& s : screens)
    if (s.primary) return s;
  return screens.front();
}

// The size is limited first because the right and bottom limits depend on it. Those limits are
// applied last, so they win if they ever conflict with the left and top margins.
PillRectF clamp_on(const PillScreen& s, double x, double y, double w, double h) {
  const double W = std::fmax(std::fmin(w, s.width - kPillReserve), 1);
  const double H = std::fmax(std::fmin(h, s.height - kPillReserve), 1);
  const double X = std::fmin(std::fmax(x, s.x + kPillMargin), s.x + s.width - kPillMargin - W);
  const double Y = std::fmin(std::fmax(y, s.y + kPillMargin), s.y + s.height - kPillMargin - H);
  return {X, Y, W, H};
}

tavro::support::Result<PillModel, std::string> new_model(std::string instance, std::string call_key,
                                                         PillSurface policy,
                                                         PillPlacement placement,
                                                         const std::vector<PillScreen>& screens) {
  auto s = select_screen(screens, placement.monitor);
  if (!s) return err(s.error());
  PillModel m;
  // Has to run before placement is moved from below, since it reads the corner and offsets.
  m.window = anchored_clamped(placement, s.value(), kPillDefaultWidth, kPillDefaultHeight);
  m.instance = std::move(instance);
  m.call_key = std::move(call_key);
  m.monitor = s.value().id;
  m.placement = std::move(placement);
  m.policy = policy;
  return m;
}

// The first call fixes the anchor; later calls leave it alone, even if the window gets clamped.
// With an anchor at x 1000 and width 300, a reported width of 400 gives x = 1300 - 400 = 900, and
// going back to 300 returns the window to 1000.
void layout_window(PillModel& m, const PillScreen& s) {
  const double w = m.reported_width;
  const double h = m.reported_height;
  if (!m.anchor) m.anchor = anchored_clamped(m.placement, s, w, h);
  const PillRectF& a = *m.anchor;
  // The anchor's right edge stays where it is when the width changes.
  m.window = clamp_on(s, a.x + a.width - w, a.y, w, h);
  m.monitor = s.id;
}

// Starts from the placement's monitor, not the one the window is on now, so the window returns to
// its chosen screen once that is listed again. If no screen can be picked, the model stays
// unchanged.
GeometryResult clamp_geometry(PillModel& m, const std::vector<PillScreen>& screens) {
  auto picked = select_screen(screens, m.placement.monitor);
  if (!picked) return fail(picked.error());
  const PillScreen& s = picked.value();
  if (m.anchor) {
    const PillRectF a = *m.anchor;
    const PillRectF target = anchored_clamped(m.placement, s, a.width, a.height);
    const PillRectF current = clamp_on(s, a.x, a.y, a.width, a.height);
    // finish_drag rounds offsets to whole numbers, so a placement can differ from its anchor by up
    // to half a unit. The tolerance keeps such an anchor: 100.4 against a target of 100 does not
    // move.
    if (m.reanchor || s.id != m.monitor || std::fabs(target.x - current.x) > 0.5 ||
        std::fabs(target.y - current.y) > 0.5)
      m.anchor = target;  // target carries the clamped size
    layout_window(m, s);
  } else {
    m.window = anchored_clamped(m.placement, s, m.reported_width, m.reported_height);
    m.monitor = s.id;
  }
  // A running drag is dropped here, so a later finish_drag finds none and returns an empty
  // optional.
  m.dragging = false;
  m.reanchor = false;
  m.drag.reset();
  return {};
}

bool is_valid_pill_size(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= 16 && width <= 2048 &&
         height >= 16 && height <= 4096;
}

// Sizes are rounded up so that the content still fits, 320.2 becoming 321. While a drag runs the
// size is only stored, and the layout in finish_drag applies it. A bad size changes nothing in the
// model.
GeometryResult validate_size(PillModel& m, double width, double height,
                             const std::vector<PillScreen>& screens) {
  if (!is_valid_pill_size(width, height)) return fail(kPillBadSize);
  m.reported_width = std::ceil(width);
  m.reported_height = std::ceil(height);
  if (!m.dragging) {
    auto s = select_screen(screens, m.monitor);
    if (!s) return fail(s.error());
    layout_window(m, s.value());
  }
  m.measured = m.policy;
  return {};
}

GeometryResult apply_drag(PillModel& m, double dx, double dy,
                          const std::vector<PillScreen>& screens) {
  // A step outside a drag, or under another policy, is ignored and is not an error.
  if (!m.dragging || m.policy != PillSurface::Full) return {};
  if (!finite_within(dx, kStepLimit) || !finite_within(dy, kStepLimit)) return fail(kPillBadStep);
  if (auto valid = validate_screen_layout(screens); !valid) return valid;
  // The drag rectangle is kept unclamped so that steps add up beyond the edge. After -50 and +30
  // at the left limit it is still 20 outside, and the window does not leave the edge until the
  // pointer has come back.
  PillRectF r = m.drag.value_or(m.window);
  r.x += dx;
  r.y += dy;
  m.drag = r;
  const double cx = r.x + r.width / 2;
  const double cy = r.y + r.height / 2;
  const PillScreen* best = &screens.front();
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& s : screens) {
    // Distance from the rectangle's centre to the nearest point of the screen, 0 when the centre
    // is inside. A centre 80 to the right of a screen and level with it gives 80. On a tie the
    // earlier screen wins.
    const double d = std::hypot(cx - clamp_value(cx, s.x, s.x + s.width),
                                cy - clamp_value(cy, s.y, s.y + s.height));
    if (d < best_distance) {
      best_distance = d;
      best = &s;
    }
  }
  m.window = clamp_on(*best, r.x, r.y, r.width, r.height);
  m.monitor = best->id;
  return {};
}

// An empty optional means that no drag was running. The new placement is only returned;
// m.placement keeps its old value, so the caller has to store the result for clamp_geometry to use
// it.
tavro::support::Result<std::optional<PillPlacement>, std::string> finish_drag(
    PillModel& m, const std::vector<PillScreen>& screens) {
  if (!m.dragging) return std::optional<PillPlacement>();
  m.dragging = false;
  m.drag.reset();
  auto picked = select_screen(screens, m.monitor);
  if (!picked) return err(picked.error());
  const PillScreen& s = picked.value();
  const double aw = m.anchor ? m.anchor->width : m.window.width;
  const double ah = m.anchor ? m.anchor->height : m.window.height;
  // The reverse of layout_window: the anchor keeps its own size and takes over the window's right
  // edge and top. A window at x 900 with width 400 and an anchor width of 300 give an anchor x of
  // 1000.
  m.anchor = PillRectF{m.window.x + m.window.width - aw, m.window.y, aw, ah};
  layout_window(m, s);
  const PillRectF a = clamp_on(s, m.anchor->x, m.anchor->y, aw, ah);
  // The half of the screen holding the anchor's centre decides the corner; a centre exactly in the
  // middle counts as right or bottom.
  const bool right = a.x + a.width / 2 >= s.x + s.width / 2;
  const bool bottom = a.y + a.height / 2 >= s.y + s.height / 2;
  PillPlacement p;
  p.corner = bottom ? (right ? core::PillCorner::BottomRight : core::PillCorner::BottomLeft)
                    : (right ? core::PillCorner::TopRight : core::PillCorner::TopLeft);
  const double dx = right ? s.x + s.width - (a.x + a.width) : a.x - s.x;
  const double dy = bottom ? s.y + s.height - (a.y + a.height) : a.y - s.y;
  // Clamped before the cast, so the offsets are whole numbers from 0 to 32000.
  p.dx = static_cast<std::int32_t>(clamp_value(std::round(dx), 0, kOffsetLimit));
  p.dy = static_cast<std::int32_t>(clamp_value(std::round(dy), 0, kOffsetLimit));
  p.monitor = s.id;
  return std::optional<PillPlacement>(std::move(p));
}

GeometryResult validate_hit_area(const std::vector<PillShape>& shapes) {
  if (shapes.size() > 64) return fail(kPillBadHitArea);
  for (const auto& r : shapes) {
    for (double v : {r.x, r.y, r.width, r.height, r.radius})
      if (!finite_within(v, 8192)) return fail(kPillBadHitArea);
    // The radius may reach half the shorter side: a 40 by 20 shape allows up to 10. An empty list
    // of shapes passes.
    if (r.width <= 0 || r.height <= 0 || r.radius < 0 || r.radius > std::min(r.width, r.height) / 2)
      return fail(kPillBadHitArea);
  }
  return {};
}

// Edges are rounded outwards so that partly covered pixels are included. With x 1.5, width 10 and
// scale 1.5, left is floor(2.25) = 2 and right is ceil(17.25) = 18.
PhysicalShape physical_shape(const PillShape& r, double s) {
  return {saturate(std::floor(r.x * s)), saturate(std::floor(r.y * s)),
          saturate(std::ceil((r.x + r.width) * s)), saturate(std::ceil((r.y + r.height) * s)),
          saturate(std::ceil(2 * r.radius * s))};
}

std::vector<PhysicalRect> shape_rects(const PillShape& shape, double scale) {
  const PhysicalShape p = physical_shape(shape, scale);
  std::vector<PhysicalRect> out;
  if (p.right <= p.left || p.bottom <= p.top) return out;
  // Takes 64-bit edges because the distance between two 32-bit edges can exceed the signed 32-bit
  // range, though it fits an unsigned one.
  const auto width = [](std::int64_t l, std::int64_t r) {
    return static_cast<std::uint32_t>(r - l);
  };
  if (p.diameter <= 0) {
    out.push_back({p.left, p.top, width(p.left, p.right), width(p.top, p.bottom)});
    return out;
  }
  // Rows inset along the corner ellipse; runs of equal inset become one rectangle.
  const double radius = std::min({p.diameter / 2.0, (std::int64_t{p.right} - p.left) / 2.0,
                                  (std::int64_t{p.bottom} - p.top) / 2.0});
  std::int64_t run_top = p.top;
  // -1 means that no run has started, which makes the first flush do nothing.
  std::int64_t run_inset = -1;
  auto flush = [&](std::int64_t until) {
    if (run_inset < 0 || until <= run_top) return;
    const std::int64_t l = p.left + run_inset;
    const std::int64_t r = std::int64_t{p.right} - run_inset;
    if (r > l)
      out.push_back({static_cast<std::int32_t>(l), static_cast<std::int32_t>(run_top), width(l, r),
                     width(run_top, until)});
  };
  for (std::int64_t y = p.top; y < p.bottom; ++y) {
    // Measured from the middle of the pixel row to the nearer of top and bottom. An 8 by 8 shape
    // with diameter 8 has insets 2, 1, 0, 0, 0, 0, 1, 2 and so yields five rectangles.
    const double edge = std::min(y + 0.5 - p.top, p.bottom - (y + 0.5));
    std::int64_t inset = 0;
    if (edge < radius) {
      const double v = radius - edge;
      inset = static_cast<std::int64_t>(std::round(radius - std::sqrt(radius * radius - v * v)));
    }
    if (inset != run_inset) {
      flush(y);
      run_top = y;
      run_inset = inset;
    }
  }
  // The loop flushes only when the inset changes, so the last run is still open here.
  flush(p.bottom);
  return out;
}

}  // namespace qev::app::windows
