#include <gtest/gtest.h>

#include "qev/rtc_native/video.hpp"

namespace qev::rtc::native {
namespace {

std::shared_ptr<const std::vector<std::uint8_t>> bytes(std::size_t n, std::uint8_t fill = 0) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

TEST(VideoConvert, SourceSizeRefusals) {
  struct Case {
    std::uint32_t w, h;
    const char* text;  // null: accepted
  };
  for (const Case& c : {Case{1, 1, nullptr}, Case{8192, 8192, nullptr}, Case{8193, 1, "the size of a video source is above 8192"},
                        Case{0, 9000, "the size of a video source is not 0"}, Case{5, 0, "the size of a video source is not 0"}}) {
    auto checked = check_source_size(c.w, c.h);
    if (!c.text) {
      EXPECT_TRUE(checked) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(checked) << c.w << "x" << c.h;
      EXPECT_EQ(checked.error().kind(), RtcErrorKind::InvalidArgument);
      EXPECT_EQ(checked.error().fixed_text(), c.text);
    }
  }
}

TEST(VideoConvert, PackedFramesNeedTheirRows) {
  auto exact = bytes(24);  // 3 x 2 pixels, stride 12: the last row need not be padded further
  EXPECT_NE(packed_to_i420(3, 2, 12, exact->data(), 24, 0), nullptr);
  EXPECT_EQ(packed_to_i420(3, 2, 12, exact->data(), 23, 0), nullptr);
  EXPECT_EQ(packed_to_i420(3, 2, 11, exact->data(), 24, 0), nullptr);  // stride below width x 4
  EXPECT_EQ(packed_to_i420(3, 2, 12, exact->data(), 24, 2), nullptr);  // no such selector
  // Padded stride with a short last row: converted from a tight copy.
  auto padded = bytes(16 + 12, 255);
  auto out = packed_to_i420(3, 2, 16, padded->data(), padded->size(), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->width(), 3);
  EXPECT_GT(out->data_y()[0], 200);  // white stays bright (limited range)
}

TEST(VideoConvert, CameraFormatsAndTheirLengths) {
  // NV12 4 x 3, stride 4: 12 luma bytes + 4 x 2 chroma bytes.
  EXPECT_NE(camera_to_i420({bytes(20), 4, 3, 4, kPixelNv12}), nullptr);
  EXPECT_EQ(camera_to_i420({bytes(19), 4, 3, 4, kPixelNv12}), nullptr);
  // I420 5 x 3, stride 6: 18 + 2 x (3 x 2).
  auto planes = std::make_shared<std::vector<std::uint8_t>>(30, 7);
  (*planes)[18] = 99;  // first U sample
  auto i420 = camera_to_i420({planes, 5, 3, 6, kPixelI420});
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->data_u()[0], 99);
  EXPECT_EQ(i420->data_y()[4], 7);
  EXPECT_EQ(camera_to_i420({bytes(29), 5, 3, 6, kPixelI420}), nullptr);
  EXPECT_EQ(camera_to_i420({bytes(64), 4, 4, 16, 9}), nullptr);  // unknown format
  EXPECT_EQ(camera_to_i420({bytes(64), 4, 4, 3, kPixelNv12}), nullptr);  // stride below width
  EXPECT_NE(camera_to_i420({bytes(64), 4, 4, 16, kPixelBgra}), nullptr);
}

}  // namespace
}  // namespace qev::rtc::native
