#pragma once
// Windows that must never appear in a shared display: X11 has no capture
// exclusion, so such windows carry a property and every display frame is
// painted black where they are before it leaves the capture.
#include <cstdint>
#include <optional>
#include <vector>

#include "qev/capture/status.hpp"
#include "tavro/support/result.hpp"

namespace qev::capture {

// Marks the X window (of any process) on the display in DISPLAY.
tavro::support::Result<void, CaptureError> exclude_from_capture(std::uint64_t window);

struct OwnWindow {
  std::uint64_t handle = 0;
  bool visible = false;  // viewable
  bool operator==(const OwnWindow&) const = default;
};

// The top-level windows of this process (by their owning client), in the
// order of the window list; nothing when the display cannot be read.
std::optional<std::vector<OwnWindow>> own_top_level_windows();

}  // namespace qev::capture
