#pragma once
// Windows that must never appear in a shared display: X11 has no capture
// exclusion, so such windows carry a property and every display frame is
// painted black where they are before it leaves the capture.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qev/capture/status.hpp"
#include "tavro/support/result.hpp"

namespace qev::capture {

// Marks the X window (of any process) on the display in DISPLAY.
tavro::support::Result<void, CaptureError> exclude_from_capture(std::uint64_t window);
// Removes the mark again (the window is shown in display captures).
tavro::support::Result<void, CaptureError> include_in_capture(std::uint64_t window);
// Whether the window carries the mark; nothing when it cannot be read.
std::optional<bool> is_excluded_from_capture(std::uint64_t window);

// Whether the marks are sure to keep windows out of a display capture: not
// under a Wayland compositor, whose native windows the X server behind it
// neither lists nor paints over. The environment's XDG_SESSION_TYPE and
// WAYLAND_DISPLAY values are passed in; the second form reads them.
bool display_exclusion_guaranteed(std::optional<std::string_view> session_type,
                                  std::optional<std::string_view> wayland_display);
bool display_exclusion_guaranteed();

struct OwnWindow {
  std::uint64_t handle = 0;
  bool visible = false;  // viewable
  bool operator==(const OwnWindow&) const = default;
};

// The top-level windows of this process (by their owning client), in the
// order of the window list; nothing when the display cannot be read.
std::optional<std::vector<OwnWindow>> own_top_level_windows();

}  // namespace qev::capture
