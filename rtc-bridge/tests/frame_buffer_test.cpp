// Frame buffers: sizes and strides, views without copies, and the libyuv
// conversions with their BT.601 limited-range results and error texts.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "rtc_bridge/encoded_frame.hpp"
#include "rtc_bridge/video_frame.hpp"

namespace rtc_bridge {
namespace {

TEST(I420Buffer, BlackBufferHasTheRightPlanes) {
  // Odd sizes round the chroma up: 3 x 3 luma has 2 x 2 chroma, so the planes take 9, 4 and 4
  // bytes.
  auto b = new_black_i420_buffer(3, 3, 3, 2, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->buffer_type(), VideoFrameBufferType::I420);
  // Black here is luma 0, not the limited-range 16. Chroma 128 is the neutral value that adds no
  // colour.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b->data_y()[i], 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b->data_u()[i], 128);
    EXPECT_EQ(b->data_v()[i], 128);
  }
  // The planes lie in one block, Y then U then V.
  EXPECT_EQ(b->data_u(), b->data_y() + 9);
  EXPECT_EQ(b->data_v(), b->data_u() + 4);
}

TEST(I420Buffer, CopyTakesDefaultStridesAndRefusesBadLimits) {
  auto b = new_i420_buffer(50, 20, 64, 32, 32);
  ASSERT_NE(b, nullptr);
  // This is column 3 of row 1 with 64-byte rows. The copy has to go row by row: in its 50-byte
  // rows the pixel lies at 53, while one flat copy would leave it at 67.
  b->data_y()[64 + 3] = 77;
  auto copy = copy_i420_buffer(*b);
  EXPECT_EQ(copy->stride_y(), 50);
  EXPECT_EQ(copy->stride_u(), 25);
  EXPECT_EQ(copy->data_y()[50 + 3], 77);
  EXPECT_EQ(new_i420_buffer(0, 10, 10, 5, 5), nullptr);
  EXPECT_EQ(new_i420_buffer(10, 10, 9, 5, 5), nullptr);
  // The luma's 1600000000 bytes still fit an int, but two chroma planes of 400000000 each bring
  // the sum to 2400000000, past 2147483647.
  EXPECT_EQ(new_i420_buffer(40000, 40000, 40000, 20000, 20000), nullptr);
  // Chroma strides shorter than half a row.
  EXPECT_EQ(new_i420_buffer(10, 10, 10, 4, 5), nullptr);
  EXPECT_EQ(new_i420_buffer(10, 10, 10, 5, 4), nullptr);
  // The black variant refuses bad strides too: a width of 1000 needs chroma strides of at least
  // 500.
  EXPECT_EQ(new_black_i420_buffer(1000, 2, 1000, 1, 1), nullptr);
  EXPECT_NE(new_i420_buffer(11, 10, 11, 6, 6), nullptr);
}

TEST(FrameLimits, EveryFormatIsCheckedInAWideTypeAtAndPastItsLimit) {
  constexpr int kMaxInt = std::numeric_limits<int>::max();
  // 37838 x 37838 needs 2147571366 bytes with its chroma, just past the limit.
  struct Case {
    const char* name;
    int w, h;
    bool fits;
  };
  const Case cases[] = {
      {"largest ints", kMaxInt, kMaxInt, false},
      {"largest width, one row", kMaxInt, 1, false},
      {"one column, largest height", 1, kMaxInt, false},
      {"just past the block limit", 37838, 37838, false},
      {"odd sizes", 1921, 1081, true},
      {"negative width", -2, 4, false},
  };
  for (const auto& c : cases) {
    // Halving before adding the odd bit avoids the overflow that (w + 1) / 2 would have at the
    // largest int. For 1921 it gives 960 + 1 = 961.
    const int cw = c.w / 2 + (c.w & 1);
    auto i420 = new_i420_buffer(c.w, c.h, c.w, cw, cw);
    EXPECT_EQ(i420 != nullptr, c.fits) << "i420 " << c.name;
    auto nv12 = new_nv12_buffer(c.w, c.h);
    EXPECT_EQ(nv12 != nullptr, c.fits) << "nv12 " << c.name;
    // Refused sizes give null, so only the size that fits is written to; its 1081 luma rows need
    // 541 chroma rows.
    if (nv12) {
      // The plane reaches the end of the block and not past it.
      nv12->data_uv()[static_cast<std::size_t>(nv12->stride_uv()) * (c.h / 2 + (c.h & 1)) - 1] = 1;
    }
  }
  // A negative stride or row count is refused instead of wrapping the size.
  impl::PlanarData d(VideoFrameBufferType::I444, 4, 4);
  EXPECT_FALSE(d.allocate({-4, 4, 4, 0}, {4, 4, 4, 0}));
  EXPECT_FALSE(d.allocate({4, 4, 4, 0}, {4, -1, 4, 0}));
  // The first plane alone is the largest int squared, about 4.6e18, which a 32-bit product cannot
  // hold.
  EXPECT_FALSE(d.allocate({kMaxInt, kMaxInt, 0, 0}, {kMaxInt, 1, 0, 0}, 2));
  // The same object accepts valid planes after three refusals, so a refused call leaves it usable.
  EXPECT_TRUE(d.allocate({4, 4, 4, 0}, {4, 4, 4, 0}));
}

TEST(VideoFrameBuffer, ViewsShareDataAndKindsAreChecked) {
  auto b = new_i420_buffer(4, 4, 4, 2, 2);
  VideoFrameBuffer general = b->as_buffer();
  auto same = general.to_i420();
  // The write comes after the conversion, so reading 42 through the other handle shows shared
  // memory and not an equal copy.
  b->data_y()[5] = 42;
  EXPECT_EQ(same->data_y()[5], 42);  // no copy for an I420 buffer
  // The get_ calls hand out a buffer only if it already has that kind; to_i420 is the one that
  // converts.
  EXPECT_EQ(general.get_nv12(), nullptr);
  auto nv12 = new_nv12_buffer(4, 2);
  std::fill(nv12->data_y(), nv12->data_y() + 8, 200);
  // A 4 x 2 picture has two chroma pairs, so four interleaved bytes, which become two U and two V
  // samples.
  std::fill(nv12->data_uv(), nv12->data_uv() + 4, 90);
  auto converted = nv12->as_buffer().to_i420();
  ASSERT_NE(converted, nullptr);
  EXPECT_NE(converted->data(), nv12->data());
  EXPECT_EQ(converted->data_y()[7], 200);
  EXPECT_EQ(converted->data_u()[1], 90);
  // The size comes from the arguments, not from the three payload bytes. An encoded frame has no
  // pixel planes, so to_i420 gives null instead of decoding.
  VideoFrameBuffer encoded(std::make_shared<EncodedVideoFrameBuffer>(
      EncodedCodec::VP8, EncodedFrameKind::Key, std::make_shared<std::vector<std::uint8_t>>(3, 1), 320, 240));
  EXPECT_EQ(encoded.buffer_type(), VideoFrameBufferType::Native);
  EXPECT_EQ(encoded.width(), 320);
  EXPECT_EQ(encoded.to_i420(), nullptr);
  EXPECT_EQ(encoded.get_i420(), nullptr);
}

TEST(Conversion, WhiteArgbBecomesLimitedRangeWhite) {
  std::vector<std::uint8_t> argb(4 * 2 * 4, 255);
  auto b = new_i420_buffer(4, 2, 4, 2, 2);
  ASSERT_TRUE(argb_to_i420(argb.data(), 16, b->data_y(), 4, b->data_u(), 2, b->data_v(), 2, 4, 2).ok());
  // Full white maps to 235, the top of the limited luma range, and leaves the chroma neutral.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b->data_y()[i], 235);
  EXPECT_EQ(b->data_u()[0], 128);
  EXPECT_EQ(b->data_v()[1], 128);
  // ABGR stores red first: pure red reads as red again after the round trip.
  std::vector<std::uint8_t> abgr(4 * 2 * 4);
  for (int i = 0; i < 8; ++i) {
    abgr[4 * i] = 255;
    abgr[4 * i + 3] = 255;
  }
  ASSERT_TRUE(abgr_to_i420(abgr.data(), 16, b->data_y(), 4, b->data_u(), 2, b->data_v(), 2, 4, 2).ok());
  std::vector<std::uint8_t> back(4 * 2 * 4);
  ASSERT_TRUE(i420_to_abgr(b->data_y(), 4, b->data_u(), 2, b->data_v(), 2, back.data(), 16, 4, 2).ok());
  // The bounds are loose because rounding and the limited range keep the round trip from being
  // exact.
  EXPECT_GT(back[0], 240);
  EXPECT_LT(back[1], 20);
  ASSERT_TRUE(i420_to_argb(b->data_y(), 4, b->data_u(), 2, b->data_v(), 2, back.data(), 16, 4, 2).ok());
  EXPECT_GT(back[2], 240);  // ARGB memory order is B, G, R, A
}

TEST(Conversion, FailureCarriesTheLibyuvCode) {
  std::vector<std::uint8_t> argb(16, 0);
  auto b = new_i420_buffer(2, 2, 2, 1, 1);
  b->data_y()[0] = 9;
  // A height of 0 makes the conversion fail; the 9 written above shows that the output stays
  // untouched.
  auto r = argb_to_i420(argb.data(), 8, b->data_y(), 2, b->data_u(), 1, b->data_v(), 1, 2, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "libyuv error: -1");
  EXPECT_EQ(b->data_y()[0], 9);
  EXPECT_EQ(nv12_to_i420(nullptr, 2, nullptr, 2, b->data_y(), 2, b->data_u(), 1, b->data_v(), 1, 2, 2).error().message,
            "libyuv error: -1");
}

TEST(VideoFrame, BuilderCarriesBufferTimeAndRotation) {
  auto builder = new_video_frame_builder();
  // Without a frame buffer there is nothing to build, so the result is null.
  EXPECT_EQ(builder->build(), nullptr);
  auto b = new_i420_buffer(4, 4, 4, 2, 2);
  builder->set_video_frame_buffer(b->as_buffer());
  builder->set_rotation(90);
  builder->set_timestamp_us(1000);
  auto frame = builder->build();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->rotation(), 90);
  EXPECT_EQ(frame->timestamp_us(), 1000);
  // The frame refers to the same pixel block; building copies no planes.
  EXPECT_EQ(frame->video_frame_buffer()->data(), b->data());
  EXPECT_NE(builder->build(), nullptr);  // the builder stays usable
}

}  // namespace
}  // namespace rtc_bridge
