/*
 * Remembers a window's outer size per monitor in a file and opens the window centred at that size
 * again. A placement works out the size, announces it with `expect`, changes the window and ends
 * in `settle`. Window events pass through `on_event` to `observe`, which tells a resize from the
 * effects of a placement; `flush` queues a resize under its monitor's key and `save_work_size`
 * merges the queue into the file. The tracker is shared by all of these under its mutex. Sizes are
 * logical pixels, monitor origins physical.
 */
#include "qev/app/windows/geometry_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "qev/log/log.hpp"
#include "tavro/support/geometry.hpp"
#include "tavro/support/size_map.hpp"

namespace qev::app::windows {

namespace ts = tavro::support;

namespace {
// Inclusive tolerance in logical pixels, since sizes are rounded to whole physical ones: widths
// 800 and 802 count as equal, 800 and 803 do not.
constexpr double kSlack = 2.0;

bool near(LogicalSize a, LogicalSize b) {
  return std::abs(a.width - b.width) <= kSlack && std::abs(a.height - b.height) <= kSlack;
}
bool positive(LogicalSize s) {
  return is_positive_finite(s.width) && is_positive_finite(s.height);
}

// Outer minus inner, logical, each at least 0; 0 × 0 when a read fails.
LogicalSize frame_of(const GeometryWindow& w) {
  const auto outer = logical_outer_size(w);
  const auto inner = logical_inner_size(w);
  if (!outer || !inner) return {};
  return {std::max(outer->width - inner->width, 0.0), std::max(outer->height - inner->height, 0.0)};
}

std::optional<LogicalSize> divided(const std::optional<LogicalSize>& physical,
                                   const std::optional<double>& scale) {
  if (!physical || !scale || !is_usable_scale(*scale)) return std::nullopt;
  return LogicalSize{physical->width / *scale, physical->height / *scale};
}
}  // namespace

std::optional<LogicalSize> logical_outer_size(const GeometryWindow& w) {
  return divided(w.outer_size(), w.scale_factor());
}
std::optional<LogicalSize> logical_inner_size(const GeometryWindow& w) {
  return divided(w.inner_size(), w.scale_factor());
}

bool is_normal_state(const GeometryWindow& w) {
  // An unknown visibility counts as hidden, while an unknown minimized, maximized or fullscreen
  // state counts as not set.
  if (!w.visible().value_or(false)) return false;
  return !w.minimized().value_or(false) && !w.maximized().value_or(false) &&
         !w.fullscreen().value_or(false);
}

std::optional<std::filesystem::path> geometry_folder(
    const std::optional<std::filesystem::path>& config) {
  if (const char* dir = std::getenv("QEV_CONFIG_DIR"); dir != nullptr)
    return std::filesystem::path(dir);
  return config;
}

std::uint64_t GeometryTracker::expect(const MonitorArea& area, LogicalSize outer) {
  // Must run before the reset below, which would drop a resize that is not queued yet.
  flush();
  observed.reset();
  expected = Entry{area, outer};
  // The new number makes a `settle` still holding an older one return without touching the
  // tracker.
  ++generation;
  if (phase == Phase::Idle) phase = Phase::Settling;
  return generation;
}

void GeometryTracker::flush() {
  if (!observed || !observed->dirty) return;
  // A newer size for the same monitor replaces the queued one. The observation itself stays, with
  // its old base, until a save succeeds.
  pending.insert_or_assign(observed->base.area.key, Entry{observed->base.area, observed->latest});
  observed->dirty = false;
}

void GeometryTracker::observe(const Geometry& g, bool resized) {
  // While a placement settles, reports of other sizes or monitors are dropped as steps on the way.
  // The first one that matches the expected monitor and size ends the phase and becomes the new
  // base.
  if (phase == Phase::Settling) {
    if (expected && expected->area.key == g.area.key && near(g.outer, expected->outer)) {
      phase = Phase::Idle;
      flush();
      observed = Observed{g, g.outer, false};
    }
    return;
  }
  if (observed && observed->base.area.key == g.area.key && observed->base.scale == g.scale) {
    if (!resized) return;
    observed->latest = g.outer;
    const LogicalSize base = observed->base.outer;
    const LogicalSize latest = observed->latest;
    const LogicalSize work = g.area.work_size;
    // Worked out anew at each resize, so going back to the base clears the mark. With base 800×600
    // and a work area of 1280×1000, 900×600 is dirty, 801×600 is not, and 1300×600 is too wide to
    // be kept.
    observed->dirty = !near(latest, base) && positive(latest) && positive(work) &&
                      latest.width <= work.width + kSlack && latest.height <= work.height + kSlack;
    return;
  }
  // The monitor or the scale has changed: the old monitor's resize is queued, and the present size
  // becomes the base, so the change itself does not count as a resize.
  flush();
  observed = Observed{g, g.outer, false};
}

WindowGeometry::WindowGeometry(std::string label, LogicalSize default_size, FolderResolver folder,
                               PointerMonitor pointer)
    : label_(std::move(label)),
      folder_(std::move(folder)),
      pointer_(std::move(pointer)),
      default_size_(default_size) {}

LogicalSize WindowGeometry::default_size() const {
  std::lock_guard lock(default_mutex_);
  return default_size_;
}

void WindowGeometry::set_default_size(LogicalSize size) {
  std::lock_guard lock(default_mutex_);
  default_size_ = size;
}

GeometryTracker WindowGeometry::tracker() const {
  std::lock_guard lock(tracker_mutex_);
  return tracker_;
}

std::optional<std::filesystem::path> WindowGeometry::size_file() const {
  auto folder = folder_ ? folder_() : std::nullopt;
  if (!folder) return std::nullopt;
  return *folder / kWindowSizesFile;
}

// Gives nothing when one of the reads fails, so the tracker never gets a half-filled geometry. The
// scale is the window's own, read apart from the one in the area.
std::optional<Geometry> WindowGeometry::capture(const GeometryWindow& w) const {
  const auto outer = logical_outer_size(w);
  if (!outer || !positive(*outer)) return std::nullopt;
  auto area = w.current_monitor();
  if (!area) return std::nullopt;
  const auto scale = w.scale_factor();
  if (!scale || !is_usable_scale(*scale)) return std::nullopt;
  return Geometry{std::move(*area), *outer, *scale};
}

bool WindowGeometry::keeps_size(const MonitorArea& target, LogicalSize outer) const {
  if (!positive(outer) || !positive(target.work_size)) return false;
  if (outer.width > target.work_size.width + kSlack ||
      outer.height > target.work_size.height + kSlack)
    return false;
  std::lock_guard lock(tracker_mutex_);
  const auto& e = tracker_.expected;
  // A window that still has the size the store gave it for another monitor is placed anew.
  return !(e && e->area.key != target.key && near(outer, e->outer));
}

void WindowGeometry::place_work_window(GeometryWindow& w, const std::optional<MonitorArea>& given,
                                       bool force) {
  // The window is left alone in fullscreen. Otherwise the target is the given monitor, then the
  // pointer's, then the window's own.
  if (w.fullscreen().value_or(false)) return;
  const bool visible = w.visible().value_or(false);
  std::optional<MonitorArea> target = given;
  if (!target && pointer_) target = pointer_();
  if (!target) target = w.current_monitor();
  if (!target || !is_usable_scale(target->scale) || !positive(target->work_size)) return;
  const bool maximized = w.maximized().value_or(false);

  // A visible window keeps its size if it is already on the target and `keeps_size` agrees; it is
  // then just moved into view. A hidden window or a forced call goes straight to the stored size.
  if (visible && !force) {
    const auto current = w.current_monitor();
    const bool same_monitor = current && current->key == target->key;
    if (same_monitor && maximized) return;
    // Comes before the file is read below, so a size saved here for the target is found there.
    save_work_size(w);
    if (same_monitor) {
      if (const auto outer = logical_outer_size(w); outer && keeps_size(*target, *outer)) {
        fit_on_monitor(w, *target);
        return;
      }
    }
  }

  const LogicalSize def = default_size();
  const LogicalSize frame = frame_of(w);
  std::optional<LogicalSize> stored;
  if (const auto file = size_file()) {
    // A file that cannot be loaded, a missing key and a size that is not positive are all treated
    // as no stored size.
    if (auto map = ts::load_size_map(*file); map.ok()) {
      if (auto it = map.value().find(target->key); it != map.value().end()) {
        const LogicalSize s{it->second.width, it->second.height};
        if (positive(s)) stored = s;
      }
    }
  }
  const LogicalSize work = target->work_size;
  // Without a stored size the window opens at its default size, never filling
  // the screen (which a window manager takes for maximised).
  auto axis = [](std::optional<double> from_file, double work_value, double least) {
    double v = from_file.value_or(least);
    if (std::isnan(v)) v = work_value;
    if (!std::isnan(least)) v = std::max(v, least);
    if (!std::isnan(work_value)) v = std::min(v, work_value);
    return v;
  };
  const LogicalSize outer{axis(stored ? std::optional(stored->width) : std::nullopt, work.width,
                               def.width + frame.width),
                          axis(stored ? std::optional(stored->height) : std::nullopt, work.height,
                               def.height + frame.height)};

  std::uint64_t generation = 0;
  {
    // Announced before the window is touched, so that the events caused by the calls below meet
    // the settling phase and are not taken for resizes by the user.
    std::lock_guard lock(tracker_mutex_);
    generation = tracker_.expect(*target, outer);
    tracker_.refresh = false;
  }
  if (maximized) w.unmaximize();
  // Measured again because the frame may differ once the window is no longer maximised.
  const LogicalSize frame2 = frame_of(w);
  const LogicalSize inner{std::max(outer.width - frame2.width, 1.0),
                          std::max(outer.height - frame2.height, 1.0)};
  // The minimum never exceeds the size about to be set: a default width of 800 with an inner width
  // of 584 gives a minimum of 584.
  w.set_min_inner_size_logical(
      {std::min(def.width, inner.width), std::min(def.height, inner.height)});
  const double s = target->scale;
  // Half the spare logical space, turned into physical pixels, is added to the physical origin.
  // Work width 1280, outer width 816 and scale 1.5 put the window 348 pixels from the left edge.
  w.set_outer_position(to_position(target->work_origin.x + (work.width - outer.width) * s * 0.5),
                       to_position(target->work_origin.y + (work.height - outer.height) * s * 0.5));
  w.set_inner_size(to_size(s * inner.width), to_size(s * inner.height));
  settle(w, generation);
}

// Reads no stored size and starts no settling phase, so the events it causes reach `observe` as
// ordinary ones.
void WindowGeometry::place_near_pointer(GeometryWindow& w) const {
  if (w.fullscreen().value_or(false) || w.maximized().value_or(false) || !pointer_) return;
  if (const auto area = pointer_(); area && positive(area->work_size)) fit_on_monitor(w, *area);
}

void WindowGeometry::fit_on_monitor(GeometryWindow& w, const MonitorArea& area) {
  if (!is_usable_scale(area.scale)) return;
  const auto pos = w.outer_position();
  const auto size = w.outer_size();
  if (!pos || !size) return;
  const ts::Rect window{pos->x, pos->y, size->width, size->height};
  // The clamp compares physical pixels, so the logical work size is scaled up (1280 at 1.5 is
  // 1920) while the origin is used as it is.
  const ts::Rect work{area.work_origin.x, area.work_origin.y, area.work_size.width * area.scale,
                      area.work_size.height * area.scale};
  const auto fitted = ts::clamp_window_rect(window, work, 16.0 * area.scale);
  if (!fitted) return;
  w.set_outer_position(to_position(fitted->x), to_position(fitted->y));
  // The window is resized only when it must shrink. The fitted size is an outer one and the setter
  // takes an inner one, hence the frame is taken off, scaled to physical pixels.
  if (size->width > fitted->width || size->height > fitted->height) {
    const LogicalSize frame = frame_of(w);
    w.set_inner_size(to_size(std::max(fitted->width - area.scale * frame.width, 1.0)),
                     to_size(std::max(fitted->height - area.scale * frame.height, 1.0)));
  }
}

// False means no folder, or a file that could not be read or written; the queue then stays for the
// next save. True also covers having nothing to save.
bool WindowGeometry::save_work_size(GeometryWindow& w) {
  const auto file = size_file();
  if (!file) return false;
  std::optional<Geometry> captured;
  // Read before the lock is taken, so the tracker is not held during calls into the window.
  if (is_normal_state(w)) captured = capture(w);

  std::lock_guard lock(tracker_mutex_);
  // Passed as a resize so that a size change not yet reported by an event is still saved.
  if (captured) tracker_.observe(*captured, true);
  // Noted before `flush` clears the mark; needed for moving the base at the end.
  const bool was_dirty = tracker_.observed && tracker_.observed->dirty;
  const LogicalSize latest = tracker_.observed ? tracker_.observed->latest : LogicalSize{};
  tracker_.flush();
  if (tracker_.pending.empty()) return true;

  const auto failed = [](const ts::IoError& error) {
    QEV_DEBUG(kGeometryTarget).msg("could not save work window size: {}", error.text());
    return false;
  };
  auto map = ts::load_size_map(*file);
  // Never written over: a corrupt file is left for the user.
  if (!map.ok()) return failed(map.error());
  bool changed = false;
  for (const auto& [key, entry] : tracker_.pending) {
    const auto it = map.value().find(key);
    const bool has_entry =
        it != map.value().end() && positive({it->second.width, it->second.height});
    // A size that fills the work area is written only over an existing usable entry. On a work
    // area of 1280×1000, a first 1280×1000 is passed over, but it replaces a stored 900×700.
    if (has_entry || !near(entry.outer, entry.area.work_size)) {
      // `record_size` stands left of the `||`, so it still runs for later entries once something
      // has changed.
      changed = ts::record_size(map.value(), key, entry.outer.width, entry.outer.height) || changed;
    }
  }
  if (changed) {
    if (auto saved = ts::save_size_map(*file, map.value()); !saved.ok())
      return failed(saved.error());
  }
  tracker_.pending.clear();
  // The saved size is the new base: after saving 900, going back to 800 counts as a resize again.
  if (was_dirty && tracker_.observed) tracker_.observed->base.outer = latest;
  return true;
}

// Ends the phase even if the window did not take the expected size, and makes whatever it has now
// the base. Does nothing if `observe` has already settled the placement.
void WindowGeometry::settle(GeometryWindow& w, std::uint64_t generation) {
  {
    std::lock_guard lock(tracker_mutex_);
    if (tracker_.phase != GeometryTracker::Phase::Settling || tracker_.generation != generation)
      return;
  }
  // Done between two locked sections, which is why phase and generation are checked again
  // afterwards.
  auto captured = capture(w);
  std::lock_guard lock(tracker_mutex_);
  // A newer placement may have come in between.
  if (tracker_.phase != GeometryTracker::Phase::Settling || tracker_.generation != generation)
    return;
  tracker_.phase = GeometryTracker::Phase::Idle;
  tracker_.flush();
  if (captured) {
    tracker_.observed = GeometryTracker::Observed{*captured, captured->outer, false};
  } else {
    tracker_.observed.reset();
  }
}

void WindowGeometry::refresh_min_size(GeometryWindow& w) {
  if (!is_normal_state(w)) return;
  const auto area = w.current_monitor();
  const auto outer = logical_outer_size(w);
  const auto inner = logical_inner_size(w);
  if (!area || !outer || !inner || !positive(area->work_size)) return;
  const LogicalSize def = default_size();
  const LogicalSize frame{std::max(outer->width - inner->width, 0.0),
                          std::max(outer->height - inner->height, 0.0)};
  // The default size, cut to what the work area leaves inside the frame: default width 800 and
  // frame 16 give 800 on a work width of 1280, but 684 on 700.
  const LogicalSize least{
      std::min(def.width, std::max(area->work_size.width - frame.width, 1.0)),
      std::min(def.height, std::max(area->work_size.height - frame.height, 1.0))};
  const LogicalSize target{std::max(inner->width, least.width),
                           std::max(inner->height, least.height)};
  const bool grow = target.width > inner->width || target.height > inner->height;
  std::uint64_t generation = 0;
  if (grow) {
    // Queues and saves the user's size before growing the window replaces it.
    save_work_size(w);
    std::lock_guard lock(tracker_mutex_);
    // The tracker compares outer sizes, so the frame is added to the inner target.
    generation = tracker_.expect(*area, {frame.width + target.width, frame.height + target.height});
  }
  {
    std::lock_guard lock(tracker_mutex_);
    // Cleared before the setters, so that their resize events do not start another refresh. The
    // early returns above leave it set for a later event to try again.
    tracker_.refresh = false;
  }
  w.set_min_inner_size_logical(least);
  if (grow) {
    w.set_inner_size_logical(target);
    settle(w, generation);
  }
}

void WindowGeometry::on_event(GeometryWindow& w, GeometryEvent e) {
  switch (e) {
    case GeometryEvent::Resized:
    case GeometryEvent::Moved:
    case GeometryEvent::Focused: {
      if (is_normal_state(w)) {
        if (auto g = capture(w)) {
          std::lock_guard lock(tracker_mutex_);
          // A move or a focus can change the monitor but never marks a size as dirty.
          tracker_.observe(*g, e == GeometryEvent::Resized);
        }
      }
      if (e != GeometryEvent::Moved) {
        bool refresh = false;
        {
          // The lock ends before `refresh_min_size`, which takes the same mutex itself.
          std::lock_guard lock(tracker_mutex_);
          refresh = tracker_.refresh;
        }
        if (refresh) refresh_min_size(w);
      }
      break;
    }
    case GeometryEvent::CloseRequested:
      save_work_size(w);
      break;
    case GeometryEvent::ScaleChanged: {
      std::lock_guard lock(tracker_mutex_);
      // Just noted here; the minimum is worked out at the next resize or focus.
      tracker_.refresh = true;
      break;
    }
    case GeometryEvent::Other:
      break;
  }
}

}  // namespace qev::app::windows
