#pragma once
// A plain per-pixel restatement of the resampling formulas, for comparing the
// scaler's buffered loops against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qev/media/scaler.hpp"

namespace qev::media::testing {

inline std::vector<std::uint8_t> reference_resample(const Plane& src, SourceRect rect,
                                                    std::uint32_t out_w, std::uint32_t out_h) {
  std::vector<std::uint8_t> out(std::size_t{out_w} * out_h, 0);
  const double x0 = std::clamp(rect.x0, 0.0, double(src.width)),
               x1 = std::clamp(rect.x1, 0.0, double(src.width));
  const double y0 = std::clamp(rect.y0, 0.0, double(src.height)),
               y1 = std::clamp(rect.y1, 0.0, double(src.height));
  if (!(x1 > x0) || !(y1 > y0)) return out;
  const auto hw = build_resample_weights(x0, x1, src.width, out_w);
  const auto vw = build_resample_weights(y0, y1, src.height, out_h);
  std::uint32_t vmin = UINT32_MAX, vmax = 0;
  for (auto& t : vw.taps) vmin = std::min(vmin, t.first), vmax = std::max(vmax, t.first + t.count);
  const bool vertical_first = out_h < vmax - vmin;
  auto px = [&](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
    return src.bytes[std::size_t{y} * src.stride + x];
  };
  for (std::uint32_t oy = 0; oy < out_h; ++oy) {
    for (std::uint32_t ox = 0; ox < out_w; ++ox) {
      const auto& h = hw.taps[ox];
      const auto& v = vw.taps[oy];
      std::uint32_t sum = 0;
      if (vertical_first) {
        for (std::uint32_t i = 0; i < h.count; ++i) {
          std::uint32_t col = 0;
          for (std::uint32_t j = 0; j < v.count; ++j)
            col += px(h.first + i, v.first + j) * vw.weights[v.offset + j];
          sum += std::uint32_t(std::uint16_t(col >> 7)) * hw.weights[h.offset + i];
        }
      } else {
        for (std::uint32_t j = 0; j < v.count; ++j) {
          std::uint32_t row = 0;
          for (std::uint32_t i = 0; i < h.count; ++i)
            row += px(h.first + i, v.first + j) * hw.weights[h.offset + i];
          sum += std::uint32_t(std::uint16_t(row >> 7)) * vw.weights[v.offset + j];
        }
      }
      out[std::size_t{oy} * out_w + ox] =
          std::uint8_t(std::min<std::uint32_t>(255, (sum + 4194304) >> 23));
    }
  }
  return out;
}

// Packed I420 of a four-byte picture, pixel by pixel; `r`, `b` are the offsets
// of red and blue.
inline std::vector<std::uint8_t> reference_rgb32_to_i420(const std::vector<std::uint8_t>& px,
                                                         std::uint32_t w, std::uint32_t h,
                                                         std::uint32_t stride, int r, int b) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> out(std::size_t{w} * h + 2 * std::size_t{cw} * ch);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) -> int {
    return px[std::size_t{y} * stride + std::size_t{x} * 4 + c];
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[std::size_t{y} * w + x] =
          std::uint8_t(((66 * at(x, y, r) + 129 * at(x, y, 1) + 25 * at(x, y, b) + 128) >> 8) + 16);
  for (std::uint32_t cy = 0; cy < ch; ++cy)
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      const std::uint32_t x0 = 2 * cx, x1 = std::min(2 * cx + 1, w - 1);
      const std::uint32_t y0 = 2 * cy, y1 = std::min(2 * cy + 1, h - 1);
      auto avg = [&](int c) {
        return (at(x0, y0, c) + at(x1, y0, c) + at(x0, y1, c) + at(x1, y1, c) + 2) >> 2;
      };
      const int R = avg(r), G = avg(1), B = avg(b);
      const std::size_t i = std::size_t{w} * h + std::size_t{cy} * cw + cx;
      out[i] = std::uint8_t(((112 * B - 74 * G - 38 * R + 128) >> 8) + 128);
      out[i + std::size_t{cw} * ch] = std::uint8_t(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    }
  return out;
}

inline std::vector<std::uint8_t> reference_i420_to_rgba(const std::vector<std::uint8_t>& i420,
                                                        std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  auto clamp = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int a = 298 * i420[std::size_t{y} * w + x];
      const std::size_t c = std::size_t{w} * h + std::size_t{y / 2} * cw + x / 2;
      const int u = i420[c], e = i420[c + std::size_t{cw} * ch] - 128;
      std::uint8_t* o = &out[(std::size_t{y} * w + x) * 4];
      o[0] = clamp((a + 409 * e - 4640) >> 8);
      o[1] = clamp((a - 100 * u - 208 * e + 8160) >> 8);
      o[2] = clamp((a + 516 * u - 70688) >> 8);
      o[3] = 255;
    }
  return out;
}

inline std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

}  // namespace qev::media::testing
