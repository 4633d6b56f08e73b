// Mapping a desktop rectangle into a frame and painting it black.
#include <algorithm>

#include "qev/capture/mask.hpp"

namespace qev::capture {
namespace {

// Finds the frame pixels that a desktop rectangle touches and fills such pixels with opaque black.
// map_rect_into_frame scales the edges by frame size over the size of g, using floor_div and
// ceil_div to round outward, so a partly covered pixel counts as covered. paint_opaque_black
// expects its rectangle in frame pixels, four bytes each.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division truncates toward zero, so an inexact negative quotient is one too high: -7 /
  // 2 gives -3, the floor is -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

}  // namespace

std::optional<PixelRect> map_rect_into_frame(const DeskRect& r, const DeskRect& g, std::uint32_t w,
                                             std::uint32_t h) {
  if (g.width == 0 || g.height == 0 || w == 0 || h == 0 || r.width == 0 || r.height == 0)
    return std::nullopt;
  // Offsets fit 34 bits and sizes 32, so the products stay far inside 64 bits.
  const std::int64_t gx = g.x, gy = g.y, gw = g.width, gh = g.height;
  // With gx 0, gw 1000 and w 500, a rectangle at x 3 of width 2 gives floor(1.5) = 1 and ceil(2.5)
  // = 3, so pixels 1 and 2.
  std::int64_t x0 = floor_div((std::int64_t{r.x} - gx) * w, gw);
  std::int64_t x1 = ceil_div((std::int64_t{r.x} + r.width - gx) * w, gw);
  std::int64_t y0 = floor_div((std::int64_t{r.y} - gy) * h, gh);
  std::int64_t y1 = ceil_div((std::int64_t{r.y} + r.height - gy) * h, gh);
  x0 = std::clamp<std::int64_t>(x0, 0, w);
  x1 = std::clamp<std::int64_t>(x1, 0, w);
  y0 = std::clamp<std::int64_t>(y0, 0, h);
  y1 = std::clamp<std::int64_t>(y1, 0, h);
  // A rectangle wholly outside the frame has both edges clamped to the same border and ends here.
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return PixelRect{std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)};
}

void paint_opaque_black(std::span<std::uint8_t> pixels, std::uint64_t stride, const PixelRect& rect) {
  static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
  for (std::uint64_t row = rect.y; row < std::uint64_t{rect.y} + rect.height; ++row) {
    const std::uint64_t from = row * stride + std::uint64_t{rect.x} * 4;
    const std::uint64_t bytes = std::uint64_t{rect.width} * 4;
    if (from > pixels.size() || bytes > pixels.size() - from) return;
    for (std::uint64_t i = 0; i < bytes; i += 4) std::copy_n(kBlack, 4, pixels.data() + from + i);
  }
}

}  // namespace qev::capture
