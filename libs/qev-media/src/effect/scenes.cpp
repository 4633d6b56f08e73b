/*
 * Computes backdrop colours point by point in linear light, and paints stars onto a luma plane.
 * scene_color sends style 2 to ovidra, whose two ribbons move with the counter, and styles 3 to 7
 * to static_scene, which reads a row of kScenes and does not move. draw_stars works apart from
 * these and keeps its star list in the model between calls.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "effect/effect_ops.hpp"

namespace qev::media::impl {
namespace {

enum class Gradient { Vertical, Diagonal, None };

// Colours in linear light: C0, C1 - C0 and the glow's premultiplied A * C.
struct StaticScene {
  Gradient gradient;
  Cell c0, dc;
  float px, ph, radius, opacity;  // glow centre and radius as fractions of W and H
  Cell glow;
};

// Indexed by style - 3, so the order is fixed and a new row needs the upper bound in scene_color
// raised. A dc may be negative: paper's red falls from 0.748 to 0.748 - 0.675 = 0.073.
constexpr StaticScene kScenes[] = {
    // fjord
    {Gradient::Vertical, {0.00393594f, 0.01164543f, 0.02721179f},
     {0.01345316f, 0.28405437f, 0.36591142f}, 0.5f, 0.575f, 0.46f, 0.34f,
     {0.11641316f, 0.25446084f, 0.26772019f}},
    // lyng
    {Gradient::Diagonal, {0.00598106f, 0.00309598f, 0.01341175f},
     {0.19001310f, 0.04386822f, 0.37971145f}, 0.72f, 0.48f, 0.52f, 0.28f,
     {0.24920155f, 0.04124932f, 0.19895867f}},
    // paper
    {Gradient::Diagonal, {0.74841422f, 0.62091595f, 0.42003334f},
     {-0.67517525f, -0.58123404f, -0.40264425f}, 0.5f, 0.38f, 0.52f, 0.42f,
     {0.42f, 0.12419391f, 0.01666640f}},
    // arcticNight
    {Gradient::None, {0.00154799f, 0.00232198f, 0.00719441f}, {0, 0, 0}, 0.5f, 0.26f, 0.62f, 0.34f,
     {0.01125562f, 0.16217995f, 0.16217995f}},
    // cabinGlow
    {Gradient::Diagonal, {0.00309598f, 0.00232198f, 0.00598106f},
     {0.09153366f, 0.02219303f, 0.00404177f}, 0.5f, 0.28f, 0.54f, 0.50f,
     {0.5f, 0.09799708f, 0.00869455f}},
};

Cell static_scene(const StaticScene& s, float w, float h, float x, float y) {
  float v = 0.0f;
  if (s.gradient == Gradient::Vertical) v = std::clamp(h * y / (h * h), 0.0f, 1.0f);
  if (s.gradient == Gradient::Diagonal) v = std::clamp((x * w + y * h) / (w * w + h * h), 0.0f, 1.0f);
  const Cell base{s.c0.r + s.dc.r * v, s.c0.g + s.dc.g * v, s.c0.b + s.dc.b * v};
  const float r = s.radius * w;
  // ph counts from the y = h edge: fjord at h = 1000 has its glow centre at y = 425.
  const float d = std::hypot(x - s.px * w, (h - y) - s.ph * h);
  // Full glow inside k, then a linear fall to nothing at r. Fjord at w = 1000 has r = 460 and k =
  // 36.8, so d = 248.4 gives u = 0.5 and a = 0.17.
  const float k = std::max(0.08f * r, 1.0f);
  const float u = std::clamp((d - k) / (r - k), 0.0f, 1.0f);
  const float a = s.opacity * (1.0f - u);
  // glow holds A * C, so C * a = glow * (1 - u)
  const float g = 1.0f - u;
  return {base.r * (1.0f - a) + s.glow.r * g, base.g * (1.0f - a) + s.glow.g * g,
          base.b * (1.0f - a) + s.glow.b * g};
}

struct Ribbon {
  Cell p0, p1;  // premultiplied linear stops
  float a0, a1;
};

Cell premul(float r, float g, float b, float a) {
  return {srgb_to_linear(r) * a, srgb_to_linear(g) * a, srgb_to_linear(b) * a};
}

float logistic(float z) { return 1.0f / (1.0f + std::exp(-1.702f * z)); }

Cell ovidra(float w, float h, float x, float y, std::uint32_t counter) {
  const float theta =
      (static_cast<float>(counter % 240) / 240.0f) * 2.0f * std::numbers::pi_v<float>;
  const float hh = h - y;
  static const Ribbon ribbon_a{premul(0.96f, 0.42f, 0.90f, 0.32f), premul(0.62f, 0.46f, 0.96f, 0.32f),
                               0.32f, 0.32f};
  static const Ribbon ribbon_b{premul(0.18f, 0.92f, 0.72f, 0.52f), premul(0.28f, 0.75f, 0.95f, 0.36f),
                               0.52f, 0.36f};
  auto ribbon = [&](const Ribbon& rb, float h0, float dh, float& alpha) {
    const float dx = 1.36f * w;
    // Position along the line from (-0.18w, h0) to (1.18w, h0 + dh), held at its ends.
    const float t =
        std::clamp(((x + 0.18f * w) * dx + (hh - h0) * dh) / (dx * dx + dh * dh), 0.0f, 1.0f);
    const Cell up{rb.p0.r + (rb.p1.r - rb.p0.r) * t, rb.p0.g + (rb.p1.g - rb.p0.g) * t,
                  rb.p0.b + (rb.p1.b - rb.p0.b) * t};
    const float a_up = rb.a0 + (rb.a1 - rb.a0) * t;
    // A second layer under the first, fading in from clear to p0. ribbon_b at t = 0.5: a_up =
    // 0.44, a_low = 0.26, alpha = 0.44 + 0.26 * 0.56 = 0.5856.
    const Cell low{t * rb.p0.r, t * rb.p0.g, t * rb.p0.b};
    const float a_low = t * rb.a0;
    alpha = a_up + a_low * (1.0f - a_up);
    return Cell{up.r + low.r * (1.0f - a_up), up.g + low.g * (1.0f - a_up),
                up.b + low.b * (1.0f - a_up)};
  };
  float alpha_a = 0, alpha_b = 0;
  const Cell a = ribbon(ribbon_a, h * (0.58f + 0.035f * std::cos(theta)), 0.16f * h, alpha_a);
  const Cell b = ribbon(ribbon_b, h * (0.72f + 0.04f * std::sin(theta)), -0.18f * h, alpha_b);
  // Soft mask for large pictures: near 1 well inside, about 0.5 on an edge and 0.25 at a corner.
  const float e = (logistic(x / 18.0f) - logistic((x - w) / 18.0f)) *
                  (logistic(hh / 18.0f) - logistic((hh - h) / 18.0f));
  Cell out{0.00232198f, 0.00232198f, 0.00854038f};
  auto over = [&](const Cell& p, float alpha) {
    const float keep = 1.0f - alpha * e;
    out = {p.r * e + out.r * keep, p.g * e + out.g * keep, p.b * e + out.b * keep};
  };
  // Order matters: ribbon_a lies on top of ribbon_b, and both on the opaque backdrop.
  over(b, alpha_b);
  over(a, alpha_a);
  return out;
}

}  // namespace

Cell scene_color(std::uint32_t style, float w, float h, float x, float y, std::uint32_t counter) {
  if (style == 2) return ovidra(w, h, x, y, counter);
  // Must come before the table lookup, where styles 0 to 2 would wrap round to a huge index.
  if (style < 3 || style > 7) throw EffectFault("no scene for this style");
  return static_scene(kScenes[style - 3], w, h, x, y);
}

void draw_stars(SegmentationModel& m, std::span<std::uint8_t> plane, std::uint32_t width,
                std::uint32_t height) {
  if (!m.stars || !(m.star_size == Size{width, height})) {
    std::vector<std::pair<std::uint32_t, float>> stars;
    // The fixed seed gives the same stars for the same size. It must not be zero, since the shifts
    // and xors would then stay at zero.
    std::uint32_t x = 0x9E3779B9u;
    const std::uint32_t count = width * height;  // a 32-bit product by design
    for (std::uint32_t n = 0; n < count; ++n) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Positive only for draws above 0.98 of the range, so about 2% of pixels get a star, with b
      // at most about 0.108.
      const float q = static_cast<float>(x) * 0x1p-32f * 9.0f - 8.82f;
      if (q > 0.0f) stars.emplace_back(n, 0.6f * q);
    }
    m.stars = std::move(stars);
    m.star_size = {width, height};
  }
  for (const auto& [index, b] : *m.stars) {
    if (index >= plane.size()) continue;
    // Bytes below 16 give a negative l, which takes the linear branch and never reaches pow.
    const float l = (static_cast<float>(plane[index]) - 16.0f) / 219.0f;
    const float lin = l <= 0.04045f ? l / 12.92f : std::pow((l + 0.055f) / 1.055f, 2.4f);
    const float lit = b + (1.0f - b) * lin;
    const float v = linear_to_srgb(lit);
    plane[index] = static_cast<std::uint8_t>(std::clamp(v * 219.0f + 16.5f, 0.0f, 255.0f));
  }
}

}  // namespace qev::media::impl
