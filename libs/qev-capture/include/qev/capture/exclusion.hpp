#pragma once
// Windows that must never appear in a shared display: X11 has no capture
// exclusion, so such windows carry a property and every display frame is
// painted black where they are before it leaves the capture.
#include <cstdint>

#include "qev/capture/status.hpp"
#include "tavro/support/result.hpp"

namespace qev::capture {

// Marks the X window (of any process) on the display in DISPLAY.
tavro::support::Result<void, CaptureError> exclude_from_capture(std::uint64_t window);

}  // namespace qev::capture
