// Captured images, frame records and shape plans.
#include <gtest/gtest.h>

#include "qev/capture/frame.hpp"

namespace qev::capture {
namespace {

// Checks the rules that images, frame records and shape plans keep about sizes, strides and data
// lengths. The helper numbers the bytes of a picture upwards, so a test can tell from a value
// which source byte it came from. The shape tests follow the order of real use: plan_shape decides
// on crop or scale from the size alone, and shape_frame carries that plan out on the pixels.
CaptureImage image(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, fill);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(fill + i);
  return CaptureImage::create(w, h, std::move(px)).value();
}

TEST(CaptureImageTest, CreateChecksSizeAndData) {
  EXPECT_EQ(CaptureImage::create(0, 1, {}).error(), CaptureError::msg("empty image"));
  EXPECT_EQ(CaptureImage::create(2, 2, std::vector<std::uint8_t>(15)).error(),
            CaptureError::msg("image size does not match its data"));
  // No data is passed, yet the error is the size one: the limit is checked before the data length.
  EXPECT_EQ(CaptureImage::create(8001, 8000, {}).error().kind, CaptureErrorKind::FrameTooLarge);
  EXPECT_EQ(capture_error_code(CaptureError::too_large()), "frame-too-large");
  EXPECT_EQ(capture_error_code(CaptureError::msg("x")), "x11-protocol-error");
  EXPECT_TRUE(CaptureImage::create(1, 1, std::vector<std::uint8_t>(4)));
}

TEST(CaptureImageTest, CropTakesTheTopLeftWithinTheImage) {
  auto img = image(4, 3);
  auto c = img.crop(0, 0, 2, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width(), 2u);
  EXPECT_EQ(c->pixels()[8], img.pixels()[16]);  // row 1 starts at source byte 16
  // A crop that reaches past the edge is cut to what is left, here 3 x 2 from (1, 1). A start
  // outside the image or an empty size is refused instead.
  auto limited = img.crop(1, 1, 100, 100);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->width(), 3u);
  EXPECT_EQ(limited->height(), 2u);
  EXPECT_EQ(limited->pixels()[0], img.pixels()[(4 + 1) * 4]);
  EXPECT_FALSE(img.crop(4, 0, 1, 1));
  EXPECT_FALSE(img.crop(0, 0, 0, 1));
  EXPECT_EQ(img.crop(0, 0, 4, 3)->pixels().size(), img.pixels().size());
}

TEST(CapturedFrameTest, RefusesShortOrInconsistentData) {
  auto px = [](std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n); };
  // Two rows of 8 bytes need exactly 16. A stride of 7 is refused however much data there is,
  // since two pixels take 8 bytes.
  EXPECT_TRUE(CapturedFrame::create(px(16), 2, 2, 5, 8, 0));
  EXPECT_FALSE(CapturedFrame::create(px(15), 2, 2, 5, 8, 0));
  EXPECT_FALSE(CapturedFrame::create(px(64), 2, 2, 5, 7, 0));
  EXPECT_FALSE(CapturedFrame::create(px(64), 0, 2, 5, 8, 0));
  // 4:2:0 of 3 x 3 with stride 3: 9 luma + 2 x (2 x 2) chroma.
  EXPECT_TRUE(CapturedFrame::create(px(17), 3, 3, 0, 3, 2));
  EXPECT_FALSE(CapturedFrame::create(px(16), 3, 3, 0, 3, 2));
  // With 3 as the last argument the same picture needs 6 bytes after the 9 of luma, 15 in all.
  EXPECT_TRUE(CapturedFrame::create(px(15), 3, 3, 0, 3, 3));
  EXPECT_FALSE(CapturedFrame::create(px(14), 3, 3, 0, 3, 3));
}

TEST(ShapeTest, PlansKeepFramesWithinLimitsAndEven) {
  struct Case {
    std::uint32_t w, h, ow, oh;
    bool scale;
  };
  // 3841 is over the limit: 2160 x 3840 / 3841 is 2159.4, which becomes the even 2158. An upright
  // 2160 x 3840 fits as it is. 1921 x 1081 only loses its odd column and row, so it needs no
  // scaling.
  for (const Case& c : {Case{3840, 2160, 3840, 2160, false}, Case{3841, 2160, 3840, 2158, true},
                        Case{1921, 1081, 1920, 1080, false}, Case{2160, 3840, 2160, 3840, false},
                        Case{1, 1, 2, 2, false}}) {
    const ShapePlan p = plan_shape(c.w, c.h);
    EXPECT_EQ(p.output_width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(p.output_height, c.oh) << c.w << "x" << c.h;
    EXPECT_EQ(p.scale, c.scale) << c.w << "x" << c.h;
  }
}

TEST(ShapeTest, ShapesByCropOrScaleAndChecksThePlan) {
  auto cropped = shape_frame(image(1921, 1081), plan_shape(1921, 1081));
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->width(), 1920u);
  EXPECT_EQ(cropped->height(), 1080u);
  auto tiny = shape_frame(image(1, 1), plan_shape(1, 1));
  ASSERT_TRUE(tiny);  // a crop is limited to the image
  EXPECT_EQ(tiny->width(), 1u);
  // A plan belongs to the size it was made for; used on another image it is an error, not a best
  // effort.
  EXPECT_EQ(shape_frame(image(4, 4), plan_shape(6, 6)).error(),
            CaptureError::msg("shape plan does not match the image"));
  auto scaled = shape_frame(image(3842, 2), plan_shape(3842, 2));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width(), 3840u);
}

}  // namespace
}  // namespace qev::capture
