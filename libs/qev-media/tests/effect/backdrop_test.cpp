#include <gtest/gtest.h>

#include <cmath>

#include "effect/effect_ops.hpp"
#include "frames.hpp"

namespace qev::media::impl {
namespace {

TEST(Backdrop, SoftBlurKernelAndGreyWash) {
  SegmentationModel m;
  const std::uint32_t w = 640, h = 480;
  const auto grey = test::uniform_i420(w, h, 126, 128, 128);
  build_backdrop(m, grey, 1, 1);
  ASSERT_TRUE(m.blur_kernel.has_value());
  EXPECT_EQ(m.blur_kernel->size(), 19u);  // sigma 2.75 cells, r = 9
  EXPECT_EQ(m.cells.size(), 80u * 60u);
  EXPECT_EQ(m.blur_kernel_key, 2750u);
  // A teal wash at the top left, pink at the bottom right, at 12 to 14 %.
  const auto& v = m.backdrop_planes.planes[2];
  const std::uint32_t cw = 320, ch = 240;
  EXPECT_NEAR(v[0], 119.5, 2.0);
  EXPECT_NEAR(v[(ch - 1) * cw + cw - 1], 136.5, 2.0);
  const auto& y = m.backdrop_planes.planes[0];
  EXPECT_NEAR(y[0], 131, 2);
  EXPECT_NEAR(y[(h - 1) * w + w - 1], 132, 2);
}

TEST(Backdrop, SoftBlurFollowsTheCamera) {
  SegmentationModel m;
  build_backdrop(m, test::uniform_i420(64, 36, 40, 128, 128), 1, 1);
  const auto dark = m.backdrop_planes.planes[0][600];
  build_backdrop(m, test::uniform_i420(64, 36, 220, 128, 128), 1, 2);
  EXPECT_GT(m.backdrop_planes.planes[0][600], dark + 100);
}

TEST(Backdrop, GaussianKernel) {
  const auto k = gaussian_kernel(1.0f, 2);
  ASSERT_EQ(k.size(), 5u);
  EXPECT_FLOAT_EQ(k[2], 1.0f);
  EXPECT_FLOAT_EQ(k[0], std::exp(-2.0f));
  EXPECT_FLOAT_EQ(k[3], std::exp(-0.5f));
}

TEST(Backdrop, StaticStylesAreBuiltOncePerSize) {
  SegmentationModel m;
  const auto a = test::uniform_i420(64, 36, 40, 128, 128);
  const auto b = test::uniform_i420(32, 18, 40, 128, 128);
  build_backdrop(m, a, 4, 1);
  m.backdrop_planes.planes[0][0] = 1;  // marks the cached planes
  build_backdrop(m, a, 4, 2);
  EXPECT_EQ(m.backdrop_planes.planes[0][0], 1) << "same size: reused";
  build_backdrop(m, b, 4, 3);
  EXPECT_EQ(m.backdrop_planes.planes[0].size(), 32u * 18u);
  build_backdrop(m, a, 4, 4);
  EXPECT_EQ(m.backdrop_planes.planes[0].size(), 64u * 36u);
  EXPECT_NE(m.backdrop_planes.planes[0][0], 1) << "the cache holds one size only";
  // ovidra is rebuilt every frame.
  build_backdrop(m, a, 2, 5);
  m.backdrop_planes.planes[0][0] = 1;
  build_backdrop(m, a, 2, 5);
  EXPECT_NE(m.backdrop_planes.planes[0][0], 1);
}

TEST(Scenes, GlowCentreGetsFullOpacity) {
  // arcticNight: flat colour, glow at (0.5 W, 0.26 H above the bottom).
  const float w = 640, h = 480;
  const Cell c = scene_color(6, w, h, 0.5f * w, h - 0.26f * h, 0);
  EXPECT_NEAR(c.r, 0.00154799f * 0.66f + 0.01125562f, 1e-6f);
  EXPECT_NEAR(c.g, 0.00232198f * 0.66f + 0.16217995f, 1e-6f);
  // Far from the glow: the gradient alone (fjord at the top is C0).
  const Cell top = scene_color(3, w, h, 0.0f, 0.0f, 0);
  EXPECT_NEAR(top.b, 0.02721179f, 1e-6f);
  // paper gets lighter towards the top-left corner.
  EXPECT_GT(scene_color(5, w, h, 1, 1, 0).r, scene_color(5, w, h, w - 1, h - 1, 0).r);
}

TEST(Scenes, OvidraCyclesEvery240Frames) {
  SegmentationModel a, b, c;
  const auto f = test::uniform_i420(160, 90, 40, 128, 128);
  build_backdrop(a, f, 2, 0);
  build_backdrop(b, f, 2, 240);
  build_backdrop(c, f, 2, 9'999);
  EXPECT_EQ(a.backdrop_planes.planes, b.backdrop_planes.planes);
  EXPECT_NE(a.backdrop_planes.planes, c.backdrop_planes.planes);
  // The ribbons fade towards the edges of the frame.
  const Cell corner = scene_color(2, 640, 480, 0, 0, 0);
  const Cell mid = scene_color(2, 640, 480, 320, 480 - 0.62f * 480, 0);
  EXPECT_GT(mid.r + mid.g + mid.b, 2 * (corner.r + corner.g + corner.b));
}

TEST(Scenes, StarsDependOnSizeAndBrightenDarkPixels) {
  SegmentationModel m;
  std::vector<std::uint8_t> plane(640 * 480, 10);
  draw_stars(m, plane, 640, 480);
  const auto first = *m.stars;
  EXPECT_NEAR(static_cast<double>(first.size()) / (640.0 * 480.0), 0.02, 0.005);
  std::size_t brighter = 0, darker = 0;
  for (auto v : plane) {
    brighter += v > 10;
    darker += v < 10;
  }
  // A Y below 16 still brightens, save for the faintest stars.
  EXPECT_GT(brighter, first.size() * 99 / 100);
  EXPECT_EQ(darker, 0u);
  std::vector<std::uint8_t> wide(1280 * 720, 10);
  draw_stars(m, wide, 1280, 720);
  EXPECT_NE(*m.stars, first);
  draw_stars(m, plane, 640, 480);
  EXPECT_EQ(*m.stars, first);
}

}  // namespace
}  // namespace qev::media::impl
