#include <numeric>

#include <gtest/gtest.h>

#include "qev/media/scaler.hpp"
#include "reference.hpp"

namespace qev::media {
namespace {

std::vector<std::uint8_t> resample(const std::vector<std::uint8_t>& px, std::uint32_t w,
                                   std::uint32_t h, SourceRect rect, std::uint32_t ow,
                                   std::uint32_t oh, std::uint8_t fill = 0) {
  ScaleScratch scratch;
  std::vector<std::uint8_t> out(ow * oh, fill);
  Scaler::resample_plane(Plane{px, w, w, h}, rect, out, ow, oh, scratch);
  return out;
}

TEST(Resample, KnownRows) {
  EXPECT_EQ(resample({0, 100, 200, 255}, 4, 1, {0, 0, 4, 1}, 2, 1),
            (std::vector<std::uint8_t>{50, 228}));
  EXPECT_EQ(resample({0, 255}, 2, 1, {0, 0, 2, 1}, 4, 1),
            (std::vector<std::uint8_t>{0, 64, 191, 255}));
  // The same along the other axis.
  EXPECT_EQ(resample({0, 100, 200, 255}, 1, 4, {0, 0, 1, 4}, 1, 2),
            (std::vector<std::uint8_t>{50, 228}));
}

TEST(Resample, OwnSizeCopiesExactly) {
  const auto px = testing::noise(37 * 23, 3);
  EXPECT_EQ(resample(px, 37, 23, {0, 0, 37, 23}, 37, 23), px);
}

TEST(Resample, WritesNothingForUnusableInput) {
  const auto px = testing::noise(16, 1);
  EXPECT_EQ(resample(px, 4, 4, {5, 5, 9, 9}, 2, 2, 7), std::vector<std::uint8_t>(4, 7))
      << "outside";
  EXPECT_EQ(resample(px, 4, 4, {2, 0, 2, 4}, 2, 2, 7), std::vector<std::uint8_t>(4, 7)) << "empty";
  EXPECT_EQ(resample(px, 4, 5, {0, 0, 4, 5}, 2, 2, 7), std::vector<std::uint8_t>(4, 7))
      << "buffer short";
  EXPECT_EQ(resample(px, 4, 4, {0, 0, std::nan(""), 4}, 2, 2, 7), std::vector<std::uint8_t>(4, 7))
      << "nan";
}

TEST(Resample, WeightsAddUpForEveryPosition) {
  struct Case {
    double start, end;
    std::uint32_t n, m;
  };
  for (auto c : {Case{0, 1920, 1920, 640}, Case{0, 7, 7, 3}, Case{0.3, 5.9, 7, 13},
                 Case{0, 3, 3, 3}, Case{-2, 9, 7, 4}, Case{280, 1000, 1280, 200}}) {
    const auto w = build_resample_weights(c.start, c.end, c.n, c.m);
    ASSERT_EQ(w.taps.size(), c.m);
    for (const auto& t : w.taps) {
      ASSERT_GT(t.count, 0u);
      EXPECT_LE(t.first + t.count, c.n);
      EXPECT_EQ(
          std::accumulate(w.weights.begin() + t.offset, w.weights.begin() + t.offset + t.count, 0u),
          32768u);
    }
  }
  // 1:1 is bilinear with weights 32768 and 0.
  const auto same = build_resample_weights(0, 3, 3, 3);
  EXPECT_EQ(same.weights[same.taps[1].offset], 32768u);
}

TEST(Resample, MatchesTheReferenceForMixedSizes) {
  struct Case {
    std::uint32_t w, h, stride;
    SourceRect rect;
    std::uint32_t ow, oh;
  };
  const Case cases[] = {
      {64, 48, 64, {0, 0, 64, 48}, 21, 17},       // shrink both ways (vertical first)
      {64, 48, 70, {0, 0, 64, 48}, 130, 99},      // enlarge both ways (horizontal first)
      {64, 48, 64, {0, 0, 64, 48}, 20, 96},       // mixed
      {64, 48, 64, {0, 0, 64, 48}, 128, 10},      // mixed the other way
      {80, 45, 80, {12.5, 0, 67.5, 45}, 33, 33},  // centre crop
      {33, 17, 40, {0.25, 1.75, 30.5, 16.2}, 7, 29},
      {1, 1, 1, {0, 0, 1, 1}, 5, 3},
      // Whole steps of aligned rectangles (libyuv's copy and box rows): odd
      // sizes, padded strides, crops, and near misses that keep the tables.
      {67, 35, 72, {0, 0, 67, 35}, 67, 35},      // own size
      {66, 34, 80, {0, 0, 66, 34}, 33, 17},      // half
      {67, 35, 67, {1, 1, 67, 35}, 33, 17},      // half of a crop
      {72, 40, 75, {0, 0, 72, 40}, 18, 10},      // quarter
      {72, 41, 72, {4, 1, 68, 41}, 16, 10},      // quarter of a crop
      {32, 32, 32, {0.5, 0, 32.5, 32}, 16, 16},  // half a pixel off
      {64, 36, 64, {0, 0, 64, 36}, 32, 9},       // halved one way, quartered the other
      {96, 54, 96, {0, 0, 96, 54}, 32, 18},      // a third
  };
  std::uint32_t seed = 11;
  for (const auto& c : cases) {
    const auto px = testing::noise(std::size_t{c.stride} * c.h, seed++);
    const Plane plane{px, c.stride, c.w, c.h};
    ScaleScratch scratch;  // one scratch across cases, as the hub's pool reuses them
    std::vector<std::uint8_t> out(c.ow * c.oh);
    Scaler::resample_plane(plane, c.rect, out, c.ow, c.oh, scratch);
    EXPECT_EQ(out, testing::reference_resample(plane, c.rect, c.ow, c.oh))
        << c.w << "x" << c.h << "->" << c.ow << "x" << c.oh;
  }
}

TEST(Resample, ScaleI420UsesHalvedRectangleForChroma) {
  const std::uint32_t w = 40, h = 30;
  const auto px = testing::noise(packed_i420_size(w, h), 9);
  PackedI420 pic{px, w, h};
  auto img = FrameImage::make(w, h, PixelLayout::I420, w, 0, px).value();
  const auto planes = plane_layout(img, nullptr).value();
  const SourceRect rect{5, 0, 35, 30};
  std::vector<std::uint8_t> out(packed_i420_size(15, 15));
  ScaleScratch scratch;
  Scaler::scale_i420(planes, rect, 15, 15, out, scratch);
  std::vector<std::uint8_t> want = testing::reference_resample(planes.y, rect, 15, 15);
  for (const Plane* p : {&planes.u, &planes.v}) {
    auto c = testing::reference_resample(*p, {2.5, 0, 17.5, 15}, 8, 8);
    want.insert(want.end(), c.begin(), c.end());
  }
  EXPECT_EQ(out, want);
  std::vector<std::uint8_t> wrong(out.size() + 1, 3);
  Scaler::scale_i420(planes, rect, 15, 15, wrong, scratch);
  EXPECT_EQ(wrong, std::vector<std::uint8_t>(out.size() + 1, 3));
}

}  // namespace
}  // namespace qev::media
