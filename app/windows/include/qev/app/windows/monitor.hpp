#pragma once
// Monitors as the shell reports them, the area the geometry store keeps per
// monitor, and the screen list of the call window.
//
// The windows library holds the window rules without a toolkit: monitors, their keys and the screen
// list (`list_screens`), the panel's placement and size reports, the call window's geometry (corner
// placement, clamping, screen choice, drags across screens, size reports, clickable shapes), the
// settings window's geometry store, and directory listing scans.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavro/support/result.hpp"

namespace qev::app::windows {

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// One monitor in physical pixels (the full rectangle and its work area).
struct Monitor {
  std::optional<std::string> name;
  PhysicalRect full;
  PhysicalRect work;
  double scale = 1.0;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A monitor as the geometry store uses it: work size logical, origin physical.
struct MonitorArea {
  std::string key;
  LogicalSize work_size;
  Point work_origin;
  double scale = 1.0;
  bool operator==(const MonitorArea&) const = default;
};

// Where a pop-up whose outer rectangle would be `popup` goes so that it does
// not cover `keep_clear` (the call window's controls, `margin` around them):
// left where it is when it covers nothing; else below the call window, above
// it, to its left or to its right (at the pop-up's own height for the last
// two), the first of these that lies inside `work` with `margin`; where it
// is when none does.
std::pair<std::int32_t, std::int32_t> clear_of(const PhysicalRect& popup,
                                               const PhysicalRect& keep_clear,
                                               const PhysicalRect& work, std::int32_t margin);

// Positive, finite and normal: the only scale factors anything is converted with.
bool is_usable_scale(double scale);
bool is_positive_finite(double v);
// Halves away from zero; NaN gives 0; saturates at the type's bounds.
std::int32_t to_position(double v);
std::uint32_t to_size(double v);

// "<name>:<logical width>x<logical height>@<x>,<y>" (the desktop gives no
// device interface name, so the key is always this form).
std::string monitor_key(const Monitor& m);
// Nothing when the scale factor is unusable.
std::optional<MonitorArea> monitor_area(const Monitor& m);

struct PillScreen {
  std::string id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool primary = false;
  bool operator==(const PillScreen&) const = default;
};

inline constexpr std::string_view kScreensUnreadable =
    "Die Bildschirme konnten nicht gelesen werden.";

// One record per monitor, in order; an unnamed monitor is named by its place.
std::vector<PillScreen> screens_from_monitors(const std::vector<Monitor>& monitors,
                                              std::optional<Point> primary_position);

// `list_screens`: the shell's answers in, the screen list or the failure text out.
// A failed primary query only leaves every record unmarked.
tavro::support::Result<std::vector<PillScreen>, std::string> list_screens(
    const std::optional<std::vector<Monitor>>& monitors, const std::optional<Monitor>& primary);

}  // namespace qev::app::windows
