#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect/effect_ops.hpp"
#include "effect/model_load.hpp"

namespace qev::media::impl {
namespace {

// One layer from slot 0 to slot 1; slot 2 is the second input.
std::vector<float> run(LayerKind kind, std::vector<float> in, std::size_t out_len,
                       std::vector<float> second = {}, std::size_t patch = 0) {
  SegmentationModel m;
  m.input_picture = in;
  m.slots = {std::move(in), std::vector<float>(out_len, -7.0f), std::move(second)};
  m.patch.assign(patch, 0.0f);
  m.layers.push_back({std::move(kind), 0, 1});
  evaluate(m);
  return m.slots[1];
}

TEST(Evaluate, WindowPadsTheFarEdgesWithZeros) {
  // 3x3 stride 2 on 144x256x3: channel 0 of every output is input tap (2, 2) channel 0.
  std::vector<float> w(8 * 27, 0.0f);
  w[(2 * 3 + 2) * 3 + 0] = 1.0f;  // output 0, feature (ky 2, kx 2, c 0)
  auto matrix = make_matrix_layer(8, 27, w, std::vector<float>(8, 0.0f));
  ASSERT_TRUE(matrix);
  WindowParams p{144, 256, 3, 72, 128, 8, 3, 3, 2, 2, 0, 0};
  std::vector<float> in(144 * 256 * 3);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.0f + static_cast<float>(i % 1000);
  const auto out = run(WindowKind{std::move(matrix).value(), p}, in, 72 * 128 * 8, {}, 72 * 128 * 27);
  auto at = [&](std::size_t oy, std::size_t ox) { return out[(oy * 128 + ox) * 8]; };
  EXPECT_EQ(at(0, 0), in[(2 * 256 + 2) * 3]);
  EXPECT_EQ(at(71, 5), 0.0f) << "input row 144 lies outside";
  EXPECT_EQ(at(5, 127), 0.0f) << "input column 256 lies outside";
  EXPECT_EQ(at(70, 126), in[(142 * 256 + 254) * 3]);
}

TEST(Evaluate, DepthwiseCornerAndBias) {
  // 5x5 stride 1, padding 2, on a 3x3x1 picture of ones with all weights 1:
  // the corner sums 3x3 taps, the centre 3x3 as well (the picture is 3x3).
  DepthwiseKind d{std::vector<float>(25, 1.0f), {0.5f}, {3, 3, 1, 3, 3, 1, 5, 5, 1, 1, 2, 2}};
  const auto out = run(d, std::vector<float>(9, 1.0f), 9);
  EXPECT_EQ(out[0], 0.5f + 9.0f);
  // A stride far beyond the picture: outputs without taps keep the bias.
  DepthwiseKind far{std::vector<float>(1, 1.0f), {0.25f}, {1, 1, 1, 2, 2, 1, 1, 1, 5, 5, 0, 0}};
  EXPECT_EQ(run(far, {3.0f}, 4)[3], 0.25f);
}

TEST(Evaluate, ResizeHalfPixelAndAlignCorners) {
  std::vector<float> in(9 * 16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  const auto out = run(ResizeKind{9, 16, 1, 18, 32, 1, 0, 1}, in, 18 * 32);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[17 * 32 + 0], in[8 * 16 + 0]);
  EXPECT_EQ(out[17 * 32 + 31], in[8 * 16 + 15]);
  // align_corners with one output row: scale Hi / 1, so row 0 reads input row 0.
  const auto one = run(ResizeKind{9, 16, 1, 1, 16, 1, 1, 0}, in, 16);
  EXPECT_EQ(one[3], in[3]);
}

TEST(Evaluate, ElementKinds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto relu = run(ReluKind{}, {-0.0f, nan, 2.0f, -1.0f}, 4);
  EXPECT_FALSE(std::signbit(relu[0]));
  EXPECT_EQ(relu[1], 0.0f);
  EXPECT_EQ(relu[2], 2.0f);
  const auto hs = run(HardSwishKind{}, {-5.0f, 4.0f, 0.0f}, 3);
  EXPECT_EQ(hs[0], 0.0f);
  EXPECT_TRUE(std::signbit(hs[0]));
  EXPECT_EQ(hs[1], (6.0f * 4.0f) * 0.16666667f);
  const auto lg = run(LogisticKind{}, {-100.0f, 0.0f, nan}, 3);
  EXPECT_EQ(lg[0], 0.0f);
  EXPECT_EQ(lg[1], 0.5f);
  EXPECT_TRUE(std::isnan(lg[2]));
  // Add writes only the shorter length; the rest of the output keeps its value.
  const auto add = run(AddKind{2}, {1, 2, 3}, 3, {10, 20});
  EXPECT_EQ(add, (std::vector<float>{11, 22, -7}));
  const auto mul = run(MultiplyKind{2}, {1, 2, 3, 4}, 4, {10, 100});
  EXPECT_EQ(mul, (std::vector<float>{10, 200, 30, 400}));
}

TEST(Evaluate, MeanMultipliesByTheReciprocal) {
  std::vector<float> in(9 * 16 * 2, 3.0f);
  const auto out = run(MeanKind{9, 16, 2}, in, 2);
  EXPECT_EQ(out[0], (3.0f * 144.0f) * (1.0f / 144.0f));
}

TEST(Evaluate, TransposeConvAddsBiasLast) {
  // 1x2x2 input -> 2x4 output; each 2x2 block from one pixel.
  TransposeConvKind t{{1, 0, 0, 1, 1, 1, 2, 0}, 1, 2, 2, 0.5f};
  const auto out = run(t, {1, 2, 3, 4}, 8);
  // pixel 0 (1, 2): j0 = 1, j1 = 2, j2 = 3, j3 = 2
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], 2.5f);
  EXPECT_EQ(out[4], 3.5f);
  EXPECT_EQ(out[5], 2.5f);
  EXPECT_EQ(out[2], 3.5f);  // pixel 1 (3, 4), j0
}

TEST(Evaluate, InconsistentLayersFault) {
  DepthwiseKind wrong{std::vector<float>(2), {0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}};
  EXPECT_THROW(run(wrong, {1.0f}, 1), EffectFault);
  TransposeConvKind small{std::vector<float>(4, 1.0f), 2, 2, 1, 0.0f};
  EXPECT_THROW(run(small, {1, 1, 1, 1}, 8), EffectFault);
}

}  // namespace
}  // namespace qev::media::impl
