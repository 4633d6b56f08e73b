/*
 * Paints the picture shown behind the person on a coarse grid, about one cell per 8x8 pixels, and
 * enlarges it to full-size I420 planes. For the soft blur the cells are averages of the camera
 * frame, blurred and tinted; for the other styles scene_color supplies each cell. Cells hold
 * linear light until build_backdrop converts them to YUV in 8.8 fixed point. The cells, the cached
 * blur kernel and the finished planes all live in the SegmentationModel, so two calls must not
 * share one model at the same time.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "effect/effect_ops.hpp"

namespace qev::media::impl {
namespace {

constexpr std::uint32_t kSoftBlur = 1;
constexpr std::uint32_t kOvidra = 2;
constexpr std::uint32_t kArcticNight = 6;

// Sigma in thousandths, cut to an integer: 2.75 gives 2750. The negated test sends NaN to 0 along
// with zero and negative values, and the upper limit avoids a float-to-integer cast that would be
// undefined.
std::uint64_t kernel_key(float sigma) {
  const float v = sigma * 1000.0f;
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Three sigmas, rounded up: 2.75 gives 8.25 and so 9, a kernel of 19 weights. The limits keep the
// cast defined.
std::int32_t kernel_radius(float sigma) {
  const float r = std::ceil(3.0f * sigma);
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

void cell_means(SegmentationModel& m, std::span<const std::uint8_t> y,
                std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                std::uint64_t w, std::uint64_t h, std::uint64_t gw, std::uint64_t gh) {
  const std::uint64_t cw = w - w / 2;
  for (std::uint64_t i = 0; i < gh; ++i) {
    // Integer proportions make neighbouring cells meet without gaps: for w = 100 and gw = 13 the
    // first columns cover 0 to 7 and 7 to 15, end excluded. The max keeps a cell at least one
    // pixel wide when there are more cells than pixels.
    const std::uint64_t y0 = i * h / gh, y1 = std::max((i + 1) * h / gh, y0 + 1);
    for (std::uint64_t j = 0; j < gw; ++j) {
      const std::uint64_t x0 = j * w / gw, x1 = std::max((j + 1) * w / gw, x0 + 1);
      // Also catches an empty frame, where the forced one-pixel cell would reach past the plane.
      if (y1 > h || x1 > w) throw EffectFault("cell outside the luma plane");
      std::uint64_t sum = 0;
      for (std::uint64_t r = y0; r < y1; ++r)
        for (std::uint64_t c = x0; c < x1; ++c) sum += y[r * w + c];
      const float mean = static_cast<float>(sum) / static_cast<float>((x1 - x0) * (y1 - y0));
      // Luma is averaged over the whole cell, but chroma is a single sample at the cell's top left
      // corner.
      const std::uint64_t ci = (y0 / 2) * cw + x0 / 2;
      if (ci >= u.size() || ci >= v.size()) throw EffectFault("cell outside the chroma planes");
      const Cell s = yuv_to_rgb(mean, static_cast<float>(u[ci]) - 128.0f,
                                static_cast<float>(v[ci]) - 128.0f);
      // Converted to linear light because the blur adds up light; averaging gamma-coded values
      // would darken the edges between bright and dark.
      m.cells[i * gw + j] = {srgb_to_linear(s.r), srgb_to_linear(s.g), srgb_to_linear(s.b)};
    }
  }
}

void blur_and_tint(SegmentationModel& m, float w, float h, std::size_t gw, std::size_t gh) {
  // The blur is 22 pixels wide in frame terms, converted to cells: a width of 1280 has 160 cells
  // of 8 pixels, so sigma is 2.75.
  const float sigma = 22.0f / (w / static_cast<float>(gw));
  const std::uint64_t key = kernel_key(sigma);
  if (!m.blur_kernel || m.blur_kernel_key != key) {
    std::vector<float> k = gaussian_kernel(sigma, kernel_radius(sigma));
    float sum = 0.0f;
    for (float x : k) sum = sum + x;
    // Weights that sum to 1 keep the overall brightness unchanged.
    for (float& x : k) x = x / sum;
    m.blur_kernel = std::move(k);
    m.blur_kernel_key = key;
  }
  const auto& k = *m.blur_kernel;
  const auto half = static_cast<std::int64_t>(k.size() / 2);
  m.blur_scratch.assign(m.cells.size(), Cell{});
  // One direction of a separable blur. Indexes past the border are clamped, so the edge cell
  // repeats and the border does not darken.
  auto pass = [&](const std::vector<Cell>& from, std::vector<Cell>& to, bool across) {
    for (std::size_t i = 0; i < gh; ++i) {
      for (std::size_t j = 0; j < gw; ++j) {
        Cell acc;
        for (std::size_t q = 0; q < k.size(); ++q) {
          const std::int64_t off = static_cast<std::int64_t>(q) - half;
          std::size_t r = i, c = j;
          if (across)
            c = static_cast<std::size_t>(std::clamp<std::int64_t>(
                static_cast<std::int64_t>(j) + off, 0, static_cast<std::int64_t>(gw) - 1));
          else
            r = static_cast<std::size_t>(std::clamp<std::int64_t>(
                static_cast<std::int64_t>(i) + off, 0, static_cast<std::int64_t>(gh) - 1));
          const Cell& s = from[r * gw + c];
          acc = {acc.r + k[q] * s.r, acc.g + k[q] * s.g, acc.b + k[q] * s.b};
        }
        to[i * gw + j] = acc;
      }
    }
  };
  // Across into the scratch grid, then down back into the cells. With 19 weights this costs 38
  // products per cell and channel instead of 361.
  pass(m.cells, m.blur_scratch, true);
  pass(m.blur_scratch, m.cells, false);

  const float diag = w * w + h * h;
  for (std::size_t i = 0; i < gh; ++i) {
    const float y = (static_cast<float>(i) + 0.5f) * h / static_cast<float>(gh);
    for (std::size_t j = 0; j < gw; ++j) {
      const float x = (static_cast<float>(j) + 0.5f) * w / static_cast<float>(gw);
      // Position along the diagonal: 0 at the top left corner, 1 at the bottom right.
      const float s = std::clamp((x * w + y * h) / diag, 0.0f, 1.0f);
      // The cell keeps 86 to 88 percent of its colour and the tint is added on top, moving from
      // green and blue at the top left to red and blue at the bottom right.
      const float keep = 0.86f + 0.02f * s;
      Cell& c = m.cells[i * gw + j];
      c = {c.r * keep + (0.00055103155f + 0.10881788f * s),
           c.g * keep + (0.079867422f - 0.062189147f * s),
           c.b * keep + (0.06677998f + 0.023029722f * s)};
    }
  }
}

// To 8.8 fixed point: 235 becomes 60160. The clamp keeps the cast within 16 bits.
std::uint16_t fixed(float v) {
  return static_cast<std::uint16_t>(std::clamp(v * 256.0f, 0.0f, 65'535.0f));
}

}  // namespace

// Returns 2r + 1 weights with 1 in the middle, not normalised; blur_and_tint divides them by their
// sum. A negative radius gives an empty kernel.
std::vector<float> gaussian_kernel(float sigma, std::int32_t r) {
  std::vector<float> k;
  if (r < 0) return k;
  k.reserve(2 * static_cast<std::size_t>(r) + 1);
  const float two_s2 = 2.0f * sigma * sigma;
  for (std::int64_t i = -r; i <= r; ++i) k.push_back(std::exp(-static_cast<float>(i * i) / two_s2));
  return k;
}

float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c) {
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(std::max(c, 0.0f), 1.0f / 2.4f) - 0.055f;
}

void build_backdrop(SegmentationModel& m, const FrameImage& frame, std::uint32_t style,
                    std::uint32_t counter) {
  const std::uint32_t w = frame.width(), h = frame.height();
  const BackdropKey key{style, w, h};
  // From style 3 up the finished planes are kept while style and size stay the same. Styles 1 and
  // 2 are rebuilt on each call.
  if (style >= 3 && m.backdrop_key == key) return;

  // Rounded up, so a width of 100 gives 13 cells, and never below 2 in either direction.
  const std::size_t gw = std::max<std::size_t>((w + 7) / 8, 2);
  const std::size_t gh = std::max<std::size_t>((h + 7) / 8, 2);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  m.cells.assign(gw * gh, Cell{});
  if (style == kSoftBlur) {
    const auto y = frame.plane(0), u = frame.plane(1), v = frame.plane(2);
    if (!y || !u || !v) throw EffectFault("frame planes missing");
    cell_means(m, y->bytes, u->bytes, v->bytes, w, h, gw, gh);
    blur_and_tint(m, fw, fh, gw, gh);
  } else {
    for (std::size_t i = 0; i < gh; ++i) {
      const float cy = (static_cast<float>(i) + 0.5f) * fh / static_cast<float>(gh);
      for (std::size_t j = 0; j < gw; ++j) {
        const float cx = (static_cast<float>(j) + 0.5f) * fw / static_cast<float>(gw);
        m.cells[i * gw + j] = scene_color(style, fw, fh, cx, cy, counter);
      }
    }
  }

  m.cell_y.clear();
  m.cell_u.clear();
  m.cell_v.clear();
  for (const Cell& c : m.cells) {
    const float r = linear_to_srgb(c.r), g = linear_to_srgb(c.g), b = linear_to_srgb(c.b);
    // BT.601 limited range: white gives 219 + 16 = 235 and black 16, while the chroma of any grey
    // sits at 128.
    m.cell_y.push_back(fixed(65.481f * r + 128.553f * g + 24.966f * b + 16.0f));
    m.cell_u.push_back(fixed(-37.797f * r - 74.203f * g + 112.0f * b + 128.0f));
    m.cell_v.push_back(fixed(112.0f * r - 93.786f * g - 18.214f * b + 128.0f));
  }
  auto& p = m.backdrop_planes.planes;
  m.backdrop_planes.resize(w, h);
  const std::uint32_t cw = w - w / 2, ch = h - h / 2;
  const auto gw32 = static_cast<std::uint32_t>(gw), gh32 = static_cast<std::uint32_t>(gh);
  resize_plane(m.cell_y, gw32, gh32, p[0], w, h, m.plane_scratch);
  resize_plane(m.cell_u, gw32, gh32, p[1], cw, ch, m.plane_scratch);
  resize_plane(m.cell_v, gw32, gh32, p[2], cw, ch, m.plane_scratch);
  // Drawn after the enlargement, at full resolution and in luma only, since the resize would smear
  // single points.
  if (style == kOvidra || style == kArcticNight) draw_stars(m, p[0], w, h);
  // Set last, so a build that threw is not recorded under the new key.
  m.backdrop_key = key;
}

}  // namespace qev::media::impl
