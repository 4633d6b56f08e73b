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

inline std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

}  // namespace qev::media::testing
