// The send branch's scaler: a flat picture stays flat at every level and
// every reduction a camera link makes (by a third, by a quarter, by an odd
// factor, from odd sizes), and a ramp keeps its values where its samples lie.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "media/frame_scaler.hpp"

namespace rtc_bridge::impl {
namespace {

struct Frame {
  GstVideoInfo info;
  GstBuffer* buffer;
  GstVideoFrame frame;
  Frame(int w, int h) {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(w),
                              static_cast<guint>(h));
    buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE);
  }
  ~Frame() {
    gst_video_frame_unmap(&frame);
    gst_buffer_unref(buffer);
  }
  std::uint8_t* row(int plane, int r) {
    return static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane)) +
           static_cast<std::ptrdiff_t>(r) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
  }
  int width(int plane) const { return GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane); }
  int height(int plane) const { return GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane); }
};

TEST(FrameScaler, AFlatPictureStaysFlatAtEveryLevelAndReduction) {
  gst_init(nullptr, nullptr);
  struct Size {
    int w, h, tw, th;
  };
  const Size sizes[] = {{1280, 720, 426, 240},
                        {1280, 720, 320, 180},
                        {640, 480, 212, 160},
                        {1281, 721, 318, 178},
                        {426, 240, 318, 180}};
  FrameScaler scaler;  // one for all: a new size makes its converter again
  for (const auto& s : sizes)
    for (const int level : {0, 1, 16, 127, 128, 235, 254, 255}) {
      SCOPED_TRACE(testing::Message()
                   << s.w << "x" << s.h << " to " << s.tw << "x" << s.th << " at " << level);
      Frame in(s.w, s.h), out(s.tw, s.th);
      for (int p = 0; p < 3; ++p)
        for (int r = 0; r < in.height(p); ++r) std::fill_n(in.row(p, r), in.width(p), level);
      ASSERT_TRUE(scaler.scale(in.frame, out.frame));
      std::size_t changed = 0;
      for (int p = 0; p < 3; ++p)
        for (int r = 0; r < out.height(p); ++r)
          for (int x = 0; x < out.width(p); ++x) changed += out.row(p, r)[x] != level;
      EXPECT_EQ(changed, 0u);
    }
}

TEST(FrameScaler, ARampKeepsItsValuesAndOtherFormatsAreRefused) {
  gst_init(nullptr, nullptr);
  FrameScaler scaler;
  Frame in(1280, 720), out(426, 240);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < in.height(p); ++r)
      for (int x = 0; x < in.width(p); ++x) in.row(p, r)[x] = static_cast<std::uint8_t>(x / 5);
  ASSERT_TRUE(scaler.scale(in.frame, out.frame));
  // Each output pixel's centre lies at (x + 0.5) * 1280 / 426 - 0.5 of the input.
  int worst = 0;
  for (int x = 0; x < out.width(0); ++x) {
    const double centre = (x + 0.5) * 1280.0 / 426.0 - 0.5;
    worst = std::max(worst, std::abs(out.row(0, 120)[x] - static_cast<int>(centre / 5 + 0.5)));
  }
  EXPECT_LE(worst, 1);

  GstVideoInfo nv12;
  gst_video_info_set_format(&nv12, GST_VIDEO_FORMAT_NV12, 64, 64);
  GstBuffer* b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&nv12), nullptr);
  GstVideoFrame other;
  ASSERT_TRUE(gst_video_frame_map(&other, &nv12, b, GST_MAP_READ));
  EXPECT_FALSE(scaler.scale(other, out.frame));
  gst_video_frame_unmap(&other);
  gst_buffer_unref(b);
}

}  // namespace
}  // namespace rtc_bridge::impl
