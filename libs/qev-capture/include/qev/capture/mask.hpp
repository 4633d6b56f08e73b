#pragma once
// Painting desktop rectangles out of a frame: the masking of windows that must
// never be shared, used by the curtain gate and by the display capture.
#include <cstdint>
#include <optional>
#include <span>

namespace qev::capture {

struct DeskRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DeskRect&) const = default;
};

struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// `rect` mapped into a width x height frame that shows the desktop `region`,
// rounded outwards and clamped; nothing when they do not meet.
std::optional<PixelRect> map_rect_into_frame(const DeskRect& rect, const DeskRect& region,
                                             std::uint32_t width, std::uint32_t height);

// Fills the rectangle with opaque black (0, 0, 0, 255) through the stride;
// rows beyond the pixel bytes are left alone.
void paint_opaque_black(std::span<std::uint8_t> pixels, std::uint64_t stride, const PixelRect& rect);

}  // namespace qev::capture
