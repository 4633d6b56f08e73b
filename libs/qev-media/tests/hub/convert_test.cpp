/*
 * Checks the conversions from BGRA, RGBA and NV12 to packed I420, and from I420 back to RGBA,
 * against hand-worked bytes and against reference code. Most inputs are seeded noise, so a failing
 * case repeats with the same bytes. The public functions must match the reference over the whole
 * picture. The vector row functions under impl return how many pixels they converted, so their
 * output is compared up to that count. A packed picture is the luma plane, then U, then V, without
 * padding, with chroma sizes rounded up.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "convert_rows.hpp"
#include "qev/media/scaler.hpp"
#include "reference.hpp"

namespace qev::media {
namespace {

// Builds a tightly packed picture of one colour, 2x2 unless told otherwise. The fourth byte is 9,
// neither 0 nor 255, so a conversion that mixed it into a colour would miss the expected values.
FrameImage solid(PixelLayout layout, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint32_t w = 2, std::uint32_t h = 2) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    if (layout == PixelLayout::Bgra)
      px.insert(px.end(), {b, g, r, 9});
    else
      px.insert(px.end(), {r, g, b, 9});
  }
  return FrameImage::make(w, h, layout, 4 * w, 0, std::move(px)).value();
}

// Black and white map to luma 16 and 235, not 0 and 255. A 2x2 picture packs into four luma bytes
// and one byte each of U and V, and both of those are 128 because grey carries no colour.
TEST(Convert, WhiteAndBlackInBothByteOrders) {
  struct Case {
    PixelLayout layout;
    std::uint8_t v;
    std::uint8_t y;
  };
  for (auto c : {Case{PixelLayout::Bgra, 255, 235}, Case{PixelLayout::Bgra, 0, 16},
                 Case{PixelLayout::Rgba, 255, 235}, Case{PixelLayout::Rgba, 0, 16}}) {
    auto p = to_packed_i420(solid(c.layout, c.v, c.v, c.v)).value();
    EXPECT_EQ(p.bytes, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, 128, 128}));
  }
}

// Grey input cannot reveal swapped channels, so this test uses noise and works out the chroma by
// hand, apart from the reference code.
TEST(Convert, ChannelOrderAndOddSizeChroma) {
  // 3x3 with distinct pixels: the last chroma column and row average the edge with itself.
  const std::uint32_t w = 3, h = 3;
  auto rgba = testing::noise(w * h * 4, 5);
  std::vector<std::uint8_t> bgra = rgba;
  // Swapping bytes 0 and 2 of each pixel turns RGBA into BGRA with the same colours, so both
  // conversions must give identical bytes.
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  auto a = to_packed_i420(FrameImage::make(w, h, PixelLayout::Rgba, 12, 0, rgba).value()).value();
  auto b = to_packed_i420(FrameImage::make(w, h, PixelLayout::Bgra, 12, 0, bgra).value()).value();
  EXPECT_EQ(a.bytes, b.bytes);
  // Nine luma bytes, then two chroma planes of 2x2, since 3 halves and rounds up to 2. U therefore
  // starts at byte 9 and V at 13. The size is asserted first because the loops below index up to
  // byte 16.
  ASSERT_EQ(a.bytes.size(), 9u + 2 * 4);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return int(rgba[(y * w + x) * 4 + c]); };
  for (std::uint32_t cy = 0; cy < 2; ++cy)
    for (std::uint32_t cx = 0; cx < 2; ++cx) {
      int avg[3];
      for (int c = 0; c < 3; ++c) {
        // The clamp repeats the edge pixel: for cx = 1 and w = 3, x0 is 2 and x1 is min(3, 2) = 2,
        // so column 2 counts twice.
        const std::uint32_t x0 = 2 * cx, x1 = std::min(2 * cx + 1, w - 1), y0 = 2 * cy,
                            y1 = std::min(2 * cy + 1, h - 1);
        // Adding 2 before the shift rounds the mean of four samples to nearest: a sum of 6 gives 8
        // >> 2 = 2, where plain truncation would give 1.
        avg[c] = (px(x0, y0, c) + px(x1, y0, c) + px(x0, y1, c) + px(x1, y1, c) + 2) >> 2;
      }
      // The weights in each formula add up to zero, so grey lands on 128. The shift has to round
      // negative sums down: pure yellow, 255, 255, 0, gives (-28560 + 128) >> 8 = -112, and so U =
      // 16.
      const int u = ((112 * avg[2] - 74 * avg[1] - 38 * avg[0] + 128) >> 8) + 128;
      const int v = ((112 * avg[0] - 94 * avg[1] - 18 * avg[2] + 128) >> 8) + 128;
      EXPECT_EQ(a.bytes[9 + cy * 2 + cx], u) << cx << "," << cy;
      EXPECT_EQ(a.bytes[13 + cy * 2 + cx], v) << cx << "," << cy;
    }
}

// Runs both directions through the public functions, so the vector code and whatever finishes the
// row behind it are checked together.
TEST(Convert, MatchTheFormulasPixelByPixelAtEverySizeAndStride) {
  struct Case {
    std::uint32_t w, h, stride;
  };
  // Odd sizes end in a lone chroma column or row; padded strides; one large
  // enough for every vector path and its remainder.
  const Case cases[] = {{1, 1, 4},   {2, 2, 8},    {3, 3, 12},   {5, 2, 24},
                        {17, 9, 68}, {33, 7, 140}, {64, 3, 256}, {641, 37, 2580}};
  std::uint32_t seed = 21;
  for (const auto& c : cases) {
    // The noise fills the row padding too. With width 5 and stride 24, four bytes per row lie
    // outside the picture, and reading them as pixels would change the result.
    const auto px = testing::noise(std::size_t{c.stride} * c.h, seed++);
    // r and b are the byte offsets of red and blue within a pixel, which lets one reference
    // function serve both layouts.
    for (auto [layout, r, b] :
         {std::tuple{PixelLayout::Bgra, 2, 0}, std::tuple{PixelLayout::Rgba, 0, 2}}) {
      const auto got =
          to_packed_i420(FrameImage::make(c.w, c.h, layout, c.stride, 0, px).value()).value();
      EXPECT_EQ(got.bytes, testing::reference_rgb32_to_i420(px, c.w, c.h, c.stride, r, b))
          << c.w << "x" << c.h << (layout == PixelLayout::Bgra ? " BGRA" : " RGBA");
    }
    // The way back starts from fresh noise rather than from the converted picture, so it also
    // meets Y, U and V combinations that a conversion from RGB would not produce.
    const auto i420 = testing::noise(packed_i420_size(c.w, c.h), seed++);
    std::vector<std::uint8_t> rgba(std::size_t{c.w} * c.h * 4);
    i420_to_rgba_into(i420, c.w, c.h, rgba);
    EXPECT_EQ(rgba, testing::reference_i420_to_rgba(i420, c.w, c.h)) << c.w << "x" << c.h;
  }
}

// Calls the row functions directly, since the public conversion may run just one of them on a
// given machine.
TEST(Convert, EveryVectorRowMatchesTheFormulas) {
  // Every RGBA row is held to the reference whatever this processor picks.
  for (std::uint32_t w : {8u, 16u, 24u, 37u, 64u}) {
    const auto i420 = testing::noise(packed_i420_size(w, 2), w);
    const auto want = testing::reference_i420_to_rgba(i420, w, 2);
    // The picture has two luma rows and one chroma row, so U starts after 2 * w bytes. V follows
    // after (w + 1) / 2 more, which is 19 for width 37.
    const std::uint8_t* u = i420.data() + 2 * w;
    const std::uint8_t* v = u + (w + 1) / 2;
    for (auto row : {&impl::rgba_row_sse2, &impl::rgba_row_avx2}) {
      // Calling the AVX2 row on a processor without it would stop the test with an illegal
      // instruction.
      if (row == &impl::rgba_row_avx2 && !impl::cpu_has_avx2()) continue;
      std::vector<std::uint8_t> got(w * 4, 0);
      const std::uint32_t done = row(i420.data(), u, v, got.data(), w);
      // A row function converts whole blocks and leaves the rest to its caller. Width 24 gives 24
      // pixels with the 8-wide SSE2 row but 16 with the 16-wide AVX2 row, and width 8 gives 0 with
      // AVX2.
      EXPECT_EQ(done, row == &impl::rgba_row_avx2 ? w / 16 * 16 : w / 8 * 8) << w;
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + done * 4, want.begin())) << w;
    }
    // Both rows of a pair from the chroma they share.
    if (!impl::cpu_has_avx2()) continue;
    std::vector<std::uint8_t> pair(w * 8, 0);
    const std::uint32_t done = impl::rgba_rows_avx2(i420.data(), i420.data() + w, u, v, pair.data(),
                                                    pair.data() + w * 4, w);
    EXPECT_EQ(done, w / 16 * 16) << w;
    // Only the converted part of each row is compared. At width 37 that is 32 pixels, or 128
    // bytes, and the second row starts at byte 148 in both buffers.
    for (std::uint32_t k = 0; k < 2; ++k)
      EXPECT_TRUE(std::equal(pair.begin() + k * w * 4, pair.begin() + k * w * 4 + done * 4,
                             want.begin() + k * w * 4))
          << w << " row " << k;
  }
}

TEST(Convert, TheRowPairPassMatchesTheFormulas) {
  if (!impl::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
  // Noise, and the extremes where a sum would overflow 16 bits if it could;
  // both byte orders; a lone last row passes its luma row twice.
  for (std::uint32_t w : {16u, 24u, 37u, 64u}) {
    auto px = testing::noise(std::size_t{w} * 8, w);
    // Overwrites the top row with 0 and 255 in a pattern that shifts from pixel to pixel: 0, 255,
    // 255, 0, then 255, 0, 255, 255. The bottom row keeps its noise, so one run covers both kinds
    // of input.
    for (std::size_t i = 0; i < std::size_t{w} * 4; ++i) px[i] = (i / 4 + i) % 3 ? 255 : 0;
    for (auto [r, b] : {std::pair{2, 0}, std::pair{0, 2}}) {
      const auto want = testing::reference_rgb32_to_i420(px, w, 2, w * 4, r, b);
      const std::uint32_t cw = (w + 1) / 2;
      std::vector<std::uint8_t> got(want.size(), 0);
      std::uint8_t* u = got.data() + 2 * w;
      // Takes two pixel rows and writes two luma rows plus the U and V row they share. The last
      // argument selects the byte order and is true when red comes first.
      const std::uint32_t done = impl::i420_rows_avx2(px.data(), px.data() + w * 4, got.data(),
                                                      got.data() + w, u, u + cw, w, r == 0);
      ASSERT_EQ(done, w / 16 * 16) << w;
      for (std::size_t plane : {0u, 1u})
        EXPECT_TRUE(std::equal(got.begin() + plane * w, got.begin() + plane * w + done,
                               want.begin() + plane * w))
            << w << " luma row " << plane;
      // Chroma has half as many samples as luma, so done / 2 bytes are valid in each plane: for
      // width 24 that is 16 luma bytes and 8 chroma bytes.
      for (std::size_t plane : {0u, 1u})
        EXPECT_TRUE(std::equal(u + plane * cw, u + plane * cw + done / 2,
                               want.begin() + 2 * w + plane * cw))
            << w << (plane ? " v" : " u");
      // Both luma outputs point at the same row here, so writing it twice must leave the same
      // bytes. Chroma is not compared, because the expected planes average two different rows
      // while this call averages one row with itself.
      std::vector<std::uint8_t> lone(w, 0), cu(cw), cv(cw);
      impl::i420_rows_avx2(px.data(), px.data(), lone.data(), lone.data(), cu.data(), cv.data(), w,
                           r == 0);
      EXPECT_TRUE(std::equal(lone.begin(), lone.begin() + done, want.begin())) << w;
    }
  }
}

TEST(Convert, AReusedBufferGivesWhatAFreshOneGives) {
  // A buffer left by a larger picture, then by a smaller one, then grown
  // again: nothing of an earlier picture shows through.
  PackedI420 reused;
  std::uint32_t seed = 5;
  // The packed sizes are 1536, 243 and 1000 bytes, so the buffer has to shrink and then grow. A
  // length left over from an earlier picture would fail the comparison of bytes.
  for (auto [w, h] : {std::pair{64u, 16u}, std::pair{17u, 9u}, std::pair{33u, 20u}}) {
    const auto img = FrameImage::make(w, h, PixelLayout::Bgra, w * 4, 0,
                                      testing::noise(std::size_t{w} * h * 4, seed++))
                         .value();
    ASSERT_TRUE(to_packed_i420_into(img, reused));
    EXPECT_EQ(reused.bytes, to_packed_i420(img)->bytes) << w << "x" << h;
    EXPECT_EQ(reused.width, w);
  }
}

// The chroma row holds U,V pairs: 10, 20, 30, 40 must come out as U = 10, 30 and V = 20, 40.
TEST(Convert, Nv12CopiesLumaAndSplitsChroma) {
  // Width 3 with stride 4: the padding byte of each row is not copied.
  std::vector<std::uint8_t> nv{1, 2, 3, 99, 4, 5, 6, 99, 10, 20, 30, 40};
  auto p = to_packed_i420(FrameImage::make(3, 2, PixelLayout::Nv12, 4, 0, nv).value()).value();
  EXPECT_EQ(p.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 10, 30, 20, 40}));
  // I420 input is refused rather than copied, because plane_layout can describe its planes where
  // they lie.
  EXPECT_FALSE(to_packed_i420(
      FrameImage::make(2, 2, PixelLayout::I420, 2, 0, std::vector<std::uint8_t>(6)).value()));
}

// An I420 picture is described in place and needs no packed copy. Here luma takes 4 * 3 = 12 bytes
// and U takes 2 * 2 = 4, so V starts at byte 16 of the picture's own data.
TEST(Convert, PlaneLayoutOfI420InPlaceAndPackedCopy) {
  auto img =
      FrameImage::make(3, 3, PixelLayout::I420, 4, 0, testing::noise(4 * 3 + 2 * 2 * 2, 1)).value();
  auto planes = plane_layout(img, nullptr).value();
  EXPECT_EQ(planes.y.stride, 4u);
  EXPECT_EQ(planes.y.width, 3u);
  EXPECT_EQ(planes.u.width, 2u);
  EXPECT_EQ(planes.u.stride, 2u);
  EXPECT_EQ(planes.v.bytes.data(), img.data().data() + 16);
  auto bgra = solid(PixelLayout::Bgra, 1, 2, 3, 3, 1);
  // BGRA has no separate planes, so without a packed copy there is no layout to return. With one,
  // the planes come from the copy and the stride equals the width.
  EXPECT_FALSE(plane_layout(bgra, nullptr));
  auto packed = to_packed_i420(bgra).value();
  auto p = plane_layout(bgra, &packed).value();
  EXPECT_EQ(p.y.stride, 3u);
  EXPECT_EQ(p.u.bytes.size(), 2u);
}

// A 1x1 picture is the three bytes Y, U, V. Alpha always comes out as 255 in these cases.
TEST(Convert, I420ToRgba) {
  EXPECT_EQ(i420_to_rgba(PackedI420{{235, 128, 128}, 1, 1}),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(i420_to_rgba(PackedI420{{16, 128, 128}, 1, 1}),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));
  // Saturated colours clamp instead of wrapping.
  EXPECT_EQ(i420_to_rgba(PackedI420{{0, 0, 0}, 1, 1}), (std::vector<std::uint8_t>{0, 135, 0, 255}));
  EXPECT_EQ(i420_to_rgba(PackedI420{{255, 255, 255}, 1, 1}),
            (std::vector<std::uint8_t>{255, 125, 255, 255}));
  // Wrong sizes write nothing.
  std::vector<std::uint8_t> out(4, 7);
  // One input byte is missing here, and the next call offers three output bytes where a pixel
  // needs four. The buffer starts filled with 7 so that a partial write would show.
  i420_to_rgba_into(std::vector<std::uint8_t>{235, 128}, 1, 1, out);
  i420_to_rgba_into(std::vector<std::uint8_t>{235, 128, 128}, 1, 1, std::span(out).first(3));
  EXPECT_EQ(out, (std::vector<std::uint8_t>(4, 7)));
}

// Luma has 220 levels between 16 and 235 for 256 greys, so some greys cannot come back exactly and
// a difference of 1 is allowed. The three channels must still agree, since neutral chroma adds no
// tint.
TEST(Convert, RoundTripOfGreyStaysClose) {
  for (int g = 0; g < 256; g += 17) {
    auto p = to_packed_i420(solid(PixelLayout::Rgba, g, g, g, 1, 1)).value();
    auto back = i420_to_rgba(p);
    EXPECT_NEAR(back[0], g, 1) << g;
    EXPECT_EQ(back[0], back[1]);
    EXPECT_EQ(back[1], back[2]);
  }
}

}  // namespace
}  // namespace qev::media
