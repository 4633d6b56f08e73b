// Area-weighted scaling and thumbnails. Built without floating-point
// contraction (see CMakeLists.txt) so every build produces the same pixels.
#include <algorithm>
#include <cmath>

#include "qev/capture/frame.hpp"

namespace qev::capture {
namespace {

// Shrinks or enlarges images by averaging the source area under each output pixel, and builds
// thumbnails on top of that. axis_weights works out, for one output index on one axis, the first
// source index and the share of each source pixel; area_scaled applies these vertically and then
// horizontally. scale_capture_frame and thumbnail_frame choose the size and skip the filter when
// it already matches.
struct AxisWeights {
  std::size_t start = 0;
  std::vector<float> weights;
};

std::uint64_t saturate_index(double v) {
  // Written as a negation so that NaN also becomes 0; casting it, or a value beyond the range,
  // would be undefined.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Weights of the source pixels under the footprint [i x s, (i + 1) x s).
AxisWeights axis_weights(std::uint32_t i, double s, std::uint32_t n) {
  // Scaling 5 pixels to 2 gives s = 2.5. Index 0 covers 0 to 2.5 with overlaps 1, 1, 0.5, hence
  // weights 0.4, 0.4, 0.2; index 1 starts at pixel 2 with 0.2, 0.4, 0.4.
  const double lo = i * s;
  const double hi = (i + 1) * s;
  std::uint64_t start = saturate_index(std::floor(lo));
  start = n == 0 ? 0 : std::min<std::uint64_t>(start, n - 1);
  std::uint64_t end = saturate_index(std::ceil(hi));
  end = std::max(end, start + 1);
  // Rounding in hi can push its ceiling past the last pixel, so the end is cut to n to keep later
  // reads inside the image.
  end = std::min<std::uint64_t>(end, n);
  std::vector<double> raw;
  double sum = 0;
  for (std::uint64_t j = start; j < end; ++j) {
    const double w = std::max(0.0, std::min(hi, double(j + 1)) - std::max(lo, double(j)));
    raw.push_back(w);
    sum += w;
  }
  // If rounding leaves no overlap at all, equal weights avoid a division by zero.
  if (sum <= 0) {
    std::fill(raw.begin(), raw.end(), 1.0);
    sum = double(raw.size());
  }
  AxisWeights out;
  out.start = start;
  out.weights.reserve(raw.size());
  for (double w : raw) out.weights.push_back(static_cast<float>(w / sum));
  return out;
}

// The area filter itself: every output pixel the weighted mean of its footprint.
std::optional<CaptureImage> area_scaled(const CaptureImage& image, std::uint32_t width,
                                        std::uint32_t height) {
  const std::uint32_t sw = image.width();
  const std::uint32_t sh = image.height();
  const double sx = double(sw) / double(width);
  const double sy = double(sh) / double(height);
  std::vector<AxisWeights> columns;
  columns.reserve(width);
  // Column weights are the same for every output row, so they are computed once.
  for (std::uint32_t x = 0; x < width; ++x) columns.push_back(axis_weights(x, sx, sw));

  const auto src = image.pixels();
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  // Holds one source-wide row, already blended vertically, from which the output pixels of that
  // row are then blended horizontally.
  std::vector<float> acc(std::size_t{sw} * 4);
  const std::size_t src_row = std::size_t{sw} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const AxisWeights rows = axis_weights(y, sy, sh);
    for (std::size_t k = 0; k < rows.weights.size(); ++k) {
      const float w = rows.weights[k];
      const std::uint8_t* row = src.data() + (rows.start + k) * src_row;
      for (std::size_t b = 0; b < src_row; ++b) acc[b] += float(row[b]) * w;
    }
    std::uint8_t* dst = out.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const AxisWeights& col = columns[x];
      float v[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < col.weights.size(); ++k) {
        const float w = col.weights[k];
        const float* a = acc.data() + (col.start + k) * 4;
        for (int c = 0; c < 4; ++c) v[c] += w * a[c];
      }
      for (int c = 0; c < 4; ++c) {
        // The cast truncates, so adding 0.5 rounds to nearest; the clamp brings a full 255.5 back
        // to 255.
        const float r = std::clamp(v[c] + 0.5f, 0.0f, 255.0f);
        dst[x * 4 + c] = static_cast<std::uint8_t>(r);
      }
    }
  }
  auto made = CaptureImage::create(width, height, std::move(out));
  if (!made) return std::nullopt;
  return std::move(made).value();
}

}  // namespace

std::optional<CaptureImage> scale_capture_frame(const CaptureImage& image, std::uint32_t width,
                                                std::uint32_t height) {
  // Widened before multiplying, because 65536 x 65536 would wrap to 0 in 32 bits and pass the
  // limit.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxImagePixels)
    return std::nullopt;
  if (width == image.width() && height == image.height()) return image;
  // Always the area filter: libyuv's filter at a mild reduction is bilinear
  // in fixed point and darkens even a flat picture (white 255 becomes 253).
  return area_scaled(image, width, height);
}

std::optional<CaptureImage> thumbnail_frame(const CaptureImage& image) {
  constexpr std::uint64_t kSide = 192;
  std::uint64_t w = image.width();
  std::uint64_t h = image.height();
  const std::uint64_t longer = std::max(w, h);
  if (longer > kSide) {
    // Half the divisor is added to round to nearest: 1366 x 768 becomes 192 x 108. The lower bound
    // matters for thin images, as 4000 x 5 would otherwise get height 0.
    w = std::max<std::uint64_t>(1, (w * kSide + longer / 2) / longer);
    h = std::max<std::uint64_t>(1, (h * kSide + longer / 2) / longer);
  }
  // Always the area filter: a thumbnail is made once and must miss no pixel.
  auto scaled = w == image.width() && h == image.height()
                    ? std::optional<CaptureImage>(image)
                    : area_scaled(image, std::uint32_t(w), std::uint32_t(h));
  if (!scaled) return std::nullopt;
  auto px = scaled->pixels_mut();
  // Swaps the first and third byte of each pixel, so a thumbnail has the opposite channel order to
  // its input.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  if (scaled->width() < 1 || scaled->width() > kSide || scaled->height() < 1 ||
      scaled->height() > kSide || px.size() != std::size_t{scaled->width()} * scaled->height() * 4)
    return std::nullopt;
  scaled->set_opaque();
  return scaled;
}

}  // namespace qev::capture
