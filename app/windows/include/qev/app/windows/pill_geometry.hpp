#pragma once
// The call window's geometry without a toolkit: its placement (a corner of a
// screen and two offsets, kept in state.json), the screen list's rules, the
// model of one window with its layout, re-anchoring, dragging and size
// reports, and the shapes of its clickable area. Logical pixels throughout,
// in the screen list's coordinate space.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/app/windows/monitor.hpp"
#include "qev/core/local_state.hpp"
#include "qev/forms/arg_enums.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::windows {

inline constexpr std::string_view kScreensAmbiguous =
    "Die Bildschirmkonfiguration konnte nicht eindeutig ermittelt werden.";
inline constexpr std::string_view kNoScreen = "Kein Bildschirm verfügbar.";
inline constexpr std::string_view kPillBadSize = "Die Größe der Anrufansicht ist ungültig.";
inline constexpr std::string_view kPillBadStep = "Die Verschiebung ist ungültig.";
inline constexpr std::string_view kPillBadHitArea =
    "Die Klickfläche der Anrufansicht ist ungültig.";

inline constexpr double kPillMargin = 8;
inline constexpr double kPillReserve = 16;
inline constexpr double kPillDefaultWidth = 480;
inline constexpr double kPillDefaultHeight = 80;

struct PillPlacement {
  std::optional<std::string> monitor;
  std::int32_t dx = 48;
  std::int32_t dy = 48;
  core::PillCorner corner = core::PillCorner::TopRight;
  bool operator==(const PillPlacement&) const = default;
};

struct PillRectF {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PillRectF&) const = default;
};

using forms::PillSurface;

struct PillModel {
  std::optional<PillRectF> drag;
  std::optional<PillRectF> anchor;
  std::string instance;
  std::string call_key;
  std::string monitor;
  PillPlacement placement;
  std::string frontend = "notStarted";
  PillRectF window;
  double reported_width = kPillDefaultWidth;
  double reported_height = kPillDefaultHeight;
  bool ready = false;
  bool dragging = false;
  bool reanchor = false;
  PillSurface policy = PillSurface::Full;
  std::optional<PillSurface> measured;
};

using GeometryResult = tavro::support::Result<void, std::string>;

GeometryResult validate_screen_layout(const std::vector<PillScreen>& screens);
tavro::support::Result<PillScreen, std::string> select_screen(
    const std::vector<PillScreen>& screens, const std::optional<std::string>& wanted);
// The rectangle (x, y, w, h) put onto a screen: at most its size less 16, at
// least 1, and 8 inside each edge (the far bound wins).
PillRectF clamp_on(const PillScreen& s, double x, double y, double w, double h);

tavro::support::Result<PillModel, std::string> new_model(std::string instance, std::string call_key,
                                                         PillSurface policy,
                                                         PillPlacement placement,
                                                         const std::vector<PillScreen>& screens);
void layout_window(PillModel& m, const PillScreen& s);
GeometryResult clamp_geometry(PillModel& m, const std::vector<PillScreen>& screens);
GeometryResult validate_size(PillModel& m, double width, double height,
                             const std::vector<PillScreen>& screens);
bool is_valid_pill_size(double width, double height);
GeometryResult apply_drag(PillModel& m, double dx, double dy,
                          const std::vector<PillScreen>& screens);
// Nothing when no drag ran; else the placement the drag ended at.
tavro::support::Result<std::optional<PillPlacement>, std::string> finish_drag(
    PillModel& m, const std::vector<PillScreen>& screens);

// One shape of the clickable area, in window coordinates.
struct PillShape {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool capsule = false;
};
// At most 64 shapes, each finite within ±8192, with a positive size and a
// radius of at most half its smaller side.
GeometryResult validate_hit_area(const std::vector<PillShape>& shapes);
// The physical rectangles of one shape at a scale factor: its bounds, and for
// a rounded shape rows inset along the corner circle (a region of rectangles).
std::vector<PhysicalRect> shape_rects(const PillShape& shape, double scale);
// The bounds and corner diameter of a shape in physical pixels.
struct PhysicalShape {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0, diameter = 0;
  bool operator==(const PhysicalShape&) const = default;
};
PhysicalShape physical_shape(const PillShape& shape, double scale);

}  // namespace qev::app::windows
