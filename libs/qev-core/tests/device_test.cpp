/*
 * Checks the user-facing texts of device errors, the choice of a capture size, and the slicing of
 * one frame buffer into planes. The plane test compares pointers into its own buffers, so offsets
 * are verified as well as sizes.
 */
#include "qev/core/device.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace qev::core {
namespace {

TEST(DeviceError, Texts) {
  using K = DeviceErrorKind;
  EXPECT_EQ((DeviceError{K::PermissionDenied, ""}).text(), "permission denied");
  EXPECT_EQ((DeviceError{K::NotFound, ""}).text(), "no such device or source");
  EXPECT_EQ((DeviceError{K::Busy, ""}).text(), "the device is busy");
  EXPECT_EQ((DeviceError{K::Unsupported, ""}).text(), "not supported on this system");
  EXPECT_EQ((DeviceError{K::FrameProcessingUnavailable, ""}).text(), "frame processing unavailable");
  EXPECT_EQ(DeviceError::backend("pa_context_connect: Connection refused").text(),
            "backend failure: pa_context_connect: Connection refused");
  EXPECT_EQ(DeviceError::backend("").text(), "backend failure: ");
}

TEST(FitCaptureSize, Table) {
  const double nan = std::nan("");
  struct Case {
    double w, h, scale;
    CaptureSize want;
  };
  // The size is scaled, shrunk into 3840 by 2160 (turned for portrait) with its shape kept, and
  // made even with a minimum of 2. So 2560 by 1440 at scale 2 is 5120 by 2880, and a factor of
  // 0.75 gives 3840 by 2160. A zero side replaces both sides with 1920 by 1080.
  const Case cases[] = {
      {1920, 1080, 1, {1920, 1080}}, {5120, 2880, 1, {3840, 2160}}, {2880, 5120, 1, {2160, 3840}},
      {2560, 1440, 2, {3840, 2160}}, {1001, 601, 1, {1000, 600}},   {1, 1, 1, {2, 2}},
      {0, 1080, 1, {1920, 1080}},    {1920, 1080, -1, {1920, 1080}}, {1920, 1080, nan, {1920, 1080}},
      {1920, 0, 1, {1920, 1080}},    {2.5, 3.5, 1, {2, 4}},         {10000, 10, 1, {3840, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_capture_size(c.w, c.h, c.scale), c.want) << c.w << "x" << c.h << "@" << c.scale;
  }
}

TEST(FramePlane, I420AndNv12) {
  // An odd 5 by 5 frame rounds its chroma up to 3 by 3, so 25 + 9 + 9 = 43 bytes.
  std::vector<std::uint8_t> buf(43);
  FrameView i420{buf, 5, 5, FrameLayout::I420};
  const auto p0 = frame_plane(i420, 0), p1 = frame_plane(i420, 1), p2 = frame_plane(i420, 2);
  ASSERT_TRUE(p0 && p1 && p2);
  EXPECT_EQ(p0->bytes.size(), 25u);
  EXPECT_EQ(p1->bytes.size(), 9u);
  EXPECT_EQ(p2->bytes.size(), 9u);
  EXPECT_EQ(p1->bytes.data(), buf.data() + 25);
  EXPECT_EQ(p2->bytes.data(), buf.data() + 34);
  EXPECT_EQ(p0->stride, 5u);
  EXPECT_EQ(p1->stride, 3u);
  EXPECT_EQ(p2->rows, 3u);
  EXPECT_FALSE(frame_plane(i420, 3));
  // One byte short costs only the last plane; plane 1 ends at byte 34 and is still returned.
  i420.data = std::span<const std::uint8_t>(buf.data(), 42);
  EXPECT_FALSE(frame_plane(i420, 2));
  EXPECT_TRUE(frame_plane(i420, 1));

  // Four rows of 8 bytes make 32, followed by 2 rows of interleaved chroma: 32 + 16 = 48.
  std::vector<std::uint8_t> nv(48);
  const FrameView nv12{nv, 4, 8, FrameLayout::Nv12};
  const auto uv = frame_plane(nv12, 1);
  ASSERT_TRUE(uv);
  EXPECT_EQ(uv->bytes.data(), nv.data() + 32);
  EXPECT_EQ(uv->bytes.size(), 16u);
  EXPECT_EQ(uv->stride, 8u);
  EXPECT_EQ(uv->rows, 2u);
  EXPECT_FALSE(frame_plane(nv12, 2));
  EXPECT_FALSE(frame_plane(FrameView{nv, 4, 8, FrameLayout::Packed}, 1));

  // Products saturate instead of wrapping into a small in-range offset.
  const FrameView huge{nv, 0xFFFFFFFFu, 0xFFFFFFFFu, FrameLayout::I420};
  EXPECT_FALSE(frame_plane(huge, 0));
  EXPECT_FALSE(frame_plane(huge, 2));
}

}  // namespace
}  // namespace qev::core
