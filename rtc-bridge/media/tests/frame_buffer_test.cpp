/*
 * Exercises the pixel conversions, the I420 buffer factories, the buffer views and the video frame
 * builder through their public calls. Most cases build a tiny image with known plane values, run
 * one operation and compare individual bytes at computed offsets. Strides are passed in bytes next
 * to each plane pointer, so a 4-pixel ARGB row has stride 16 while its luma row has stride 4.
 * Failures are checked as results too: an error message, a null pointer or a view with null
 * planes, depending on the call.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "rtc_bridge/media/video_frame.hpp"
#include "rtc_bridge/media/video_frame_buffer.hpp"

namespace rtc_bridge {
namespace {

// All-255 input is opaque white. In limited range, white luma is 235 rather than 255, and a
// colourless pixel has both chroma values at 128. The 4x2 image has 8 luma samples but a single
// 2-sample row in each chroma plane, hence the two loop bounds.
TEST(PixelConversion, WhiteArgbIsLimitedRangeWhite) {
  std::vector<std::uint8_t> argb(4 * 2 * 4, 255);
  auto dst = new_i420_buffer(4, 2, 4, 2, 2);
  ASSERT_TRUE(argb_to_i420(argb.data(), 16, dst->data_y(), 4, dst->data_u(), 2, dst->data_v(), 2, 4, 2).ok());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst->data_y()[i], 235) << i;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dst->data_u()[i], 128);
    EXPECT_EQ(dst->data_v()[i], 128);
  }
}

TEST(PixelConversion, FailureCarriesLibyuvCode) {
  std::vector<std::uint8_t> argb(4 * 2 * 4, 255);
  auto dst = new_black_i420_buffer(4, 2, 4, 2, 2);
  // The last argument is the height, and zero is what makes libyuv refuse the call. The
  // destination starts black, so luma still at 0 shows that nothing was written before the
  // refusal.
  auto r = argb_to_i420(argb.data(), 16, dst->data_y(), 4, dst->data_u(), 2, dst->data_v(), 2, 4, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "libyuv error: -1");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst->data_y()[i], 0) << "destination untouched";

  // A null source plane with otherwise usable arguments must give the same error, not a
  // dereference.
  auto missing = i420_to_argb(nullptr, 4, dst->data_u(), 2, dst->data_v(), 2, argb.data(), 16, 4, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "libyuv error: -1");
}

// A saturated red I420 image converted to each packed format lands its
// channels in the byte positions the format names (little-endian word order).
TEST(PixelConversion, PackedByteOrder) {
  // Y 81, U 90, V 240 is saturated red in limited-range BT.601. A 2x2 image has one chroma sample
  // per plane, so a single U and V colour all four pixels.
  auto red = new_i420_buffer(2, 2, 2, 1, 1);
  std::fill_n(red->data_y(), 4, 81);
  red->data_u()[0] = 90;
  red->data_v()[0] = 240;
  struct Case {
    std::string name;
    ConversionResult (*fn)(const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t,
                           const std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t, std::int32_t,
                           std::int32_t);
    // These are byte offsets inside one 4-byte pixel. The two offsets left over must be green and
    // blue, whichever order the format puts them in.
    int red_byte;
    int alpha_byte;
  };
  const Case cases[] = {
      {"ARGB is B,G,R,A", &i420_to_argb, 2, 3},
      {"ABGR is R,G,B,A", &i420_to_abgr, 0, 3},
      {"RGBA is A,B,G,R", &i420_to_rgba, 3, 0},
      {"BGRA is A,R,G,B", &i420_to_bgra, 1, 0},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> out{};
    // The packed stride is 8, two pixels of 4 bytes, so two rows fill the 16-byte array exactly.
    // The checks below read just the first pixel, which is enough because the image is uniform.
    ASSERT_TRUE(c.fn(red->data_y(), 2, red->data_u(), 1, red->data_v(), 1, out.data(), 8, 2, 2).ok()) << c.name;
    EXPECT_GT(out[static_cast<std::size_t>(c.red_byte)], 240) << c.name;
    EXPECT_EQ(out[static_cast<std::size_t>(c.alpha_byte)], 255) << c.name;
    int others = 0;
    for (int i = 0; i < 4; ++i) {
      if (i != c.red_byte && i != c.alpha_byte) others += out[static_cast<std::size_t>(i)];
    }
    // Green and blue are summed and given a tolerance, because converting from limited range
    // rounds and need not give exact zeros.
    EXPECT_LT(others, 20) << c.name;
  }

  // ABGR -> I420 gives the same planes as ARGB of the same colour.
  const std::array<std::uint8_t, 16> abgr_red{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  auto back = new_i420_buffer(2, 2, 2, 1, 1);
  ASSERT_TRUE(abgr_to_i420(abgr_red.data(), 8, back->data_y(), 2, back->data_u(), 1, back->data_v(), 1, 2, 2).ok());
  // Luma returns as 82, not the 81 used above, since the integer conversion rounds. V gets a lower
  // bound for the same reason.
  EXPECT_EQ(back->data_y()[0], 82);
  EXPECT_GE(back->data_v()[0], 239);
}

TEST(PixelConversion, Nv12ToI420) {
  const std::array<std::uint8_t, 4> y{10, 20, 30, 40};
  // NV12 keeps chroma in one interleaved plane, U first. The single pair {100, 200} must therefore
  // be split into U 100 and V 200.
  const std::array<std::uint8_t, 2> uv{100, 200};
  auto dst = new_i420_buffer(2, 2, 2, 1, 1);
  ASSERT_TRUE(
      nv12_to_i420(y.data(), 2, uv.data(), 2, dst->data_y(), 2, dst->data_u(), 1, dst->data_v(), 1, 2, 2).ok());
  EXPECT_EQ(dst->data_y()[3], 40);
  EXPECT_EQ(dst->data_u()[0], 100);
  EXPECT_EQ(dst->data_v()[0], 200);
}

TEST(I420Buffers, BlackFillAndLayout) {
  // Odd dimensions round chroma up: 3x3 luma needs (3 + 1) / 2 = 2 samples each way, so each
  // chroma plane has 4 bytes after the 9 luma bytes.
  auto b = new_black_i420_buffer(3, 3, 3, 2, 2);
  EXPECT_EQ(b->buffer_type(), 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b->data_y()[i], 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b->data_u()[i], 128);
    EXPECT_EQ(b->data_v()[i], 128);
  }
  // One block: Y, then U, then V.
  EXPECT_EQ(b->data_u(), b->data_y() + 9);
  EXPECT_EQ(b->data_v(), b->data_u() + 4);
}

TEST(I420Buffers, CopyUsesDefaultStrides) {
  // The strides are wider than the rows: 64 for 50 luma samples and 40 for 25 chroma samples.
  // Markers sit in the last visible column, so copying padding or using the wrong stride would
  // misplace them. Luma row 2, for example, moves from offset 177 to 149.
  auto src = new_i420_buffer(50, 4, 64, 40, 40);
  for (int row = 0; row < 4; ++row) src->data_y()[row * 64 + 49] = static_cast<std::uint8_t>(row + 1);
  src->data_u()[40 + 24] = 77;
  auto copy = copy_i420_buffer(*src);
  EXPECT_EQ(copy->stride_y(), 50);
  EXPECT_EQ(copy->stride_u(), 25);
  EXPECT_EQ(copy->stride_v(), 25);
  for (int row = 0; row < 4; ++row) EXPECT_EQ(copy->data_y()[row * 50 + 49], row + 1);
  EXPECT_EQ(copy->data_u()[25 + 24], 77);
  // Different addresses show that the copy has its own storage.
  EXPECT_NE(copy->data_y(), src->data_y());
}

TEST(I420Buffers, LayoutLimits) {
  struct Case {
    int w, h, sy, su, sv;
    bool ok;
  };
  // The rejected layouts cover a zero width or height, a luma stride of 3 for width 4, a zero
  // chroma stride on either plane, and a 65536 x 65536 luma plane whose 2^32 bytes exceed a 32-bit
  // size.
  const Case cases[] = {{2, 2, 2, 1, 1, true},   {0, 2, 2, 1, 1, false}, {2, 0, 2, 1, 1, false},
                        {4, 2, 3, 2, 2, false},  {2, 2, 2, 0, 1, false}, {2, 2, 2, 1, 0, false},
                        {65536, 65536, 65536, 32768, 32768, false}};
  for (const auto& c : cases) {
    // A refused layout still yields an object that can be dereferenced; the null luma pointer is
    // what signals the failure.
    auto b = new_i420_buffer(c.w, c.h, c.sy, c.su, c.sv);
    EXPECT_EQ(b->data_y() != nullptr, c.ok) << c.w << "x" << c.h;
  }
}

TEST(FrameBufferViews, ToI420AndKindViews) {
  auto i420 = new_black_i420_buffer(4, 4, 4, 2, 2);
  VideoFrameBuffer general(i420->buffer());
  auto same = general.to_i420();
  // Writing through the original after the conversion tells sharing from copying: a copy would
  // still hold 0 at this position.
  i420->data_y()[5] = 99;
  EXPECT_EQ(same->data_y()[5], 99) << "to_i420 of an I420 buffer is the same buffer";
  EXPECT_EQ(general.get_i420()->data_y(), i420->data_y());

  // Another kind: a view of nothing, not a crash.
  auto nothing = general.get_nv12();
  EXPECT_EQ(nothing->buffer_type(), 0);
  EXPECT_EQ(nothing->data_y(), nullptr);
  EXPECT_EQ(nothing->stride_uv(), 0);

  // A 4x2 NV12 image has 8 luma bytes and one chroma row of two U,V pairs. Setting the first pair
  // to 60, 70 is enough to check the split at index 0 of each plane.
  auto nv12 = OwnedPlanarBuffer::make(VideoFrameBufferType::NV12, 4, 2);
  std::fill_n(nv12->plane(0), 8, 50);
  nv12->plane(1)[0] = 60;
  nv12->plane(1)[1] = 70;
  VideoFrameBuffer nv(nv12);
  EXPECT_EQ(nv.buffer_type(), 8);
  EXPECT_EQ(nv.get_nv12()->data_uv(), nv12->plane(1));
  auto converted = nv.to_i420();
  EXPECT_EQ(converted->buffer_type(), 1);
  EXPECT_EQ(converted->data_y()[7], 50);
  EXPECT_EQ(converted->data_u()[0], 60);
  EXPECT_EQ(converted->data_v()[0], 70);

  // I444 has full-size chroma, four samples per plane here, which I420 reduces to one. Uniform
  // planes make the expected value independent of how samples are averaged or picked.
  auto i444 = OwnedPlanarBuffer::make(VideoFrameBufferType::I444, 2, 2);
  std::fill_n(i444->plane(0), 4, 1);
  std::fill_n(i444->plane(1), 4, 2);
  std::fill_n(i444->plane(2), 4, 3);
  auto from444 = VideoFrameBuffer(i444).to_i420();
  EXPECT_EQ(from444->data_u()[0], 2);
  EXPECT_EQ(from444->data_v()[0], 3);

  // Encoded data has no pixels to convert, so it reports the native kind 0 and to_i420 gives a
  // view with null planes. as_encoded tells it apart from an ordinary buffer by returning null for
  // the latter.
  auto encoded = std::make_shared<EncodedVideoFrameBuffer>(EncodedVideoFrameBuffer::kVp8,
                                                           EncodedVideoFrameBuffer::kKeyFrame, nullptr, 4, 4);
  VideoFrameBuffer native(encoded);
  EXPECT_EQ(native.buffer_type(), 0);
  EXPECT_EQ(native.to_i420()->data_y(), nullptr);
  EXPECT_NE(as_encoded(encoded), nullptr);
  EXPECT_EQ(as_encoded(i420->buffer()), nullptr);
}

TEST(FrameBufferViews, CropAndScale) {
  auto src = OwnedPlanarBuffer::i420(8, 8);
  for (int row = 0; row < 8; ++row) {
    // The left half is dark and the right half bright, so the first output pixel shows whether the
    // crop offset was applied before scaling.
    for (int col = 0; col < 8; ++col) src->plane(0)[row * 8 + col] = col < 4 ? 10 : 200;
  }
  std::fill_n(src->plane(1), 16, 128);
  std::fill_n(src->plane(2), 16, 128);
  auto right = src->crop_and_scale(4, 0, 4, 8, 2, 4);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->width(), 2);
  EXPECT_EQ(right->height(), 4);
  EXPECT_EQ(right->planar()->plane(0)[0], 200);
  // Columns 6 to 9 are requested from an image 8 wide. The request is refused, not clamped to the
  // edge.
  EXPECT_EQ(src->crop_and_scale(6, 0, 4, 8, 2, 4), nullptr) << "crop outside the image";
}

TEST(VideoFrames, BuilderAndAccessors) {
  auto buffer = new_black_i420_buffer(4, 4, 4, 2, 2);
  auto builder = new_video_frame_builder();
  EXPECT_EQ(builder->build(), nullptr) << "no buffer set yet";
  builder->set_video_frame_buffer(*buffer);
  builder->set_rotation(90);
  builder->set_timestamp_us(1000);
  auto frame = builder->build();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rotation(), 90);
  EXPECT_EQ(frame->timestamp_us(), 1000);
  EXPECT_EQ(frame->rtp_timestamp(), 0u);
  // The frame refers to the buffer that was set, not to a copy of its pixels.
  EXPECT_EQ(frame->video_frame_buffer()->buffer(), buffer->buffer());
  // The builder stays usable.
  builder->set_rotation(180);
  // A built frame keeps the values it was built with, so changing the builder afterwards affects
  // the next frame and leaves the earlier one at 90.
  EXPECT_EQ(builder->build()->rotation(), 180);
  EXPECT_EQ(frame->rotation(), 90);
}

}  // namespace
}  // namespace rtc_bridge
