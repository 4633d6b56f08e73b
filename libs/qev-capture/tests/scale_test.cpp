// Area-weighted scaling and thumbnails.
#include <gtest/gtest.h>

#include <cmath>

#include "qev/capture/frame.hpp"

namespace qev::capture {
namespace {

// Checks scaling against results worked out by hand: exact copies, block averages, a linear ramp,
// one repeated pixel and the thumbnail sizes. Sources are built so that the right answer is known
// without a second scaler. Scaling keeps the channel order and alpha, while the thumbnail step on
// top of it swaps to RGBA and makes pixels opaque.
CaptureImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = px[i % 4];
  return CaptureImage::create(w, h, std::move(v)).value();
}

TEST(ScaleTest, SameSizeCopiesAndBadTargetsAreRefused) {
  std::vector<std::uint8_t> v(3 * 2 * 4);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 7);
  // `v` is copied, not moved, because it is compared with the result further down.
  auto img = CaptureImage::create(3, 2, v).value();
  auto same = scale_capture_frame(img, 3, 2);
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::equal(v.begin(), v.end(), same->pixels().begin()));
  EXPECT_FALSE(scale_capture_frame(img, 0, 5));
  EXPECT_FALSE(scale_capture_frame(img, 5, 0));
  // Refused for its size, just over 64 million pixels.
  EXPECT_FALSE(scale_capture_frame(img, 8001, 8000));
}

TEST(ScaleTest, HalvingAveragesBlocksRoundingHalfUp) {
  // Columns alternate 10 and 21 in every channel: each 2 x 2 block averages 15.5.
  std::vector<std::uint8_t> v;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) v.push_back(x % 2 ? 21 : 10);
  // 15.5 has to become 16 in all four channels; alpha is averaged like a colour.
  auto half = scale_capture_frame(CaptureImage::create(4, 2, v).value(), 2, 1);
  ASSERT_TRUE(half);
  for (std::uint8_t b : half->pixels()) EXPECT_EQ(b, 16);
}

TEST(ScaleTest, MildReductionsFollowTheAreaAverageOfARamp) {
  // On a linear ramp every footprint's area average is the ramp at its centre;
  // the single-precision weights land within 2 of it.
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  for (const Case& c : {Case{96, 54, 64, 36}, Case{75, 40, 41, 39}, Case{30, 30, 29, 16}}) {
    std::vector<std::uint8_t> v;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x)
        v.insert(v.end(), {std::uint8_t(2 * x), std::uint8_t(3 * y), std::uint8_t(x + y), 200});
    // The largest ramp value is 190 (2 x 95), so no byte wraps around and breaks the slope.
    auto out = scale_capture_frame(CaptureImage::create(c.w, c.h, v).value(), c.tw, c.th);
    ASSERT_TRUE(out) << c.w;
    ASSERT_EQ(out->pixels().size(), std::size_t{c.tw} * c.th * 4);
    const double sx = double(c.w) / c.tw, sy = double(c.h) / c.th;
    int worst = 0;
    // The outermost rows and columns are left out of the comparison.
    for (std::uint32_t y = 1; y + 1 < c.th; ++y)
      for (std::uint32_t x = 1; x + 1 < c.tw; ++x) {
        // The centre of an output pixel in source coordinates: from 96 to 64 wide the step is 1.5,
        // so x = 1 lies at 1.75 and its first channel should be 3.5.
        const double cx = (x + 0.5) * sx - 0.5, cy = (y + 0.5) * sy - 0.5;
        const double want[4] = {2 * cx, 3 * cy, cx + cy, 200};
        for (int k = 0; k < 4; ++k)
          worst = std::max(
              worst, int(std::lround(std::abs(out->pixels()[(y * c.tw + x) * 4 + k] - want[k]))));
      }
    EXPECT_LE(worst, 2) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th;
  }
}

TEST(ScaleTest, EnlargingOnePixelRepeatsIt) {
  auto big = scale_capture_frame(solid(1, 1, {1, 2, 3, 4}), 5, 3);
  ASSERT_TRUE(big);
  // The source's alpha of 4 comes through unchanged as well.
  for (std::size_t i = 0; i < big->pixels().size(); ++i) EXPECT_EQ(big->pixels()[i], (i % 4) + 1);
}

TEST(ScaleTest, ThumbnailsKeepTheLongerSideWithin192InRgbaOrder) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // 3840 and 2160 both shrink by 20. For 1 x 1000 the width would round to 0 and is held at 1. 100
  // x 50 already fits and is not enlarged.
  for (const Case& c :
       {Case{3840, 2160, 192, 108}, Case{1, 1000, 1, 192}, Case{100, 50, 100, 50}}) {
    auto t = thumbnail_frame(solid(c.w, c.h, {10, 20, 30, 0}));
    ASSERT_TRUE(t) << c.w;
    EXPECT_EQ(t->width(), c.tw);
    EXPECT_EQ(t->height(), c.th);
    EXPECT_EQ(t->pixels()[0], 30);  // the source's third byte
    EXPECT_EQ(t->pixels()[1], 20);
    EXPECT_EQ(t->pixels()[2], 10);
    // The source's alpha was 0.
    EXPECT_EQ(t->pixels()[3], 255);
  }
}

}  // namespace
}  // namespace qev::capture
