#pragma once
// Where the panel goes: 320 logical pixels wide, below the tray icon's
// rectangle (kept on the work area) or at the bottom right of the work area.
#include <optional>
#include <vector>

#include "qev/app/windows/monitor.hpp"

namespace qev::app::windows {

inline constexpr double kPanelWidth = 320.0;

struct AnchorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PanelPlacement {
  LogicalSize inner;          // logical pixels
  std::int32_t x = 0, y = 0;  // outer position, physical pixels
  bool operator==(const PanelPlacement&) const = default;
};

// The monitor used: the first whose full area holds the anchor's centre, else
// the window's current one, else the first listed. Nothing without monitors.
std::optional<PanelPlacement> place_panel(const std::vector<Monitor>& monitors,
                                          const std::optional<Monitor>& current,
                                          const std::optional<AnchorRect>& anchor, double height);

// The page's size report: finite, width within 0.5 of 320, height 40 to 1000.
bool is_valid_panel_report(double width, double height);

}  // namespace qev::app::windows
