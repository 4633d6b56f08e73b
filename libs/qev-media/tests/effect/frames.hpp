/*
 * Builds I420 test frames, either of one colour or converted from RGB rows. Both helpers put the
 * Y, U and V planes one after the other without row padding and round chroma sizes up. They unwrap
 * make() with value(), so callers must pass dimensions that form a valid frame.
 */
#pragma once
#include <cstdint>
#include <vector>

#include "qev/media/frame_image.hpp"

namespace qev::media::test {

// A plain I420 frame of one colour.
inline FrameImage uniform_i420(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u,
                               std::uint8_t v, std::uint64_t at = 0) {
  // Widening before the multiplication keeps w * h out of 32-bit arithmetic. A 5x1 frame has 5
  // luma bytes and 3 in each chroma plane.
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{half_up(w)} * half_up(h);
  std::vector<std::uint8_t> bytes(luma, y);
  bytes.insert(bytes.end(), chroma, u);
  bytes.insert(bytes.end(), chroma, v);
  return FrameImage::make(w, h, PixelLayout::I420, w, at, std::move(bytes)).value();
}

// RGB rows (3 bytes a pixel) to BT.601 limited-range I420.
inline FrameImage rgb_to_i420(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                              std::uint32_t h) {
  const std::uint32_t cw = half_up(w), ch = half_up(h);
  std::vector<std::uint8_t> out(std::size_t{w} * h + 2 * std::size_t{cw} * ch);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<float>(rgb[(std::size_t{y} * w + x) * 3 + c]);
  };
  // The extra 0.5 rounds where the cast would truncate. Black gives 16, and white 16 + 219 = 235.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(
          16.5f + (65.481f * px(x, y, 0) + 128.553f * px(x, y, 1) + 24.966f * px(x, y, 2)) / 255.0f);
  std::uint8_t* u = out.data() + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{cw} * ch;
  for (std::uint32_t y = 0; y < ch; ++y)
    for (std::uint32_t x = 0; x < cw; ++x) {
      // The top-left pixel speaks for its 2x2 block, without averaging.
      const std::uint32_t sx = std::min(2 * x, w - 1), sy = std::min(2 * y, h - 1);
      const float r = px(sx, sy, 0), g = px(sx, sy, 1), b = px(sx, sy, 2);
      // The factors of each chroma row add up to zero, so any grey gives 128.
      u[std::size_t{y} * cw + x] =
          static_cast<std::uint8_t>(128.5f + (-37.797f * r - 74.203f * g + 112.0f * b) / 255.0f);
      v[std::size_t{y} * cw + x] =
          static_cast<std::uint8_t>(128.5f + (112.0f * r - 93.786f * g - 18.214f * b) / 255.0f);
    }
  return FrameImage::make(w, h, PixelLayout::I420, w, 0, std::move(out)).value();
}

}  // namespace qev::media::test
