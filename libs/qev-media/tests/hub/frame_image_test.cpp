/*
 * Checks which sizes, strides and buffer lengths FrameImage::make accepts for each pixel layout,
 * and how an accepted picture is split into planes. The planes are views into the picture's one
 * buffer, so their offsets follow from the same arithmetic that decides the smallest valid length.
 */
#include "qev/media/frame_image.hpp"

#include <gtest/gtest.h>

namespace qev::media {
namespace {

// One call to make: bytes is the length of the buffer passed in, and an empty want means that the
// call must succeed.
struct Case {
  const char* name;
  std::uint32_t w, h;
  PixelLayout layout;
  std::uint32_t stride;
  std::size_t bytes;
  std::optional<FrameImageError> want;
};

TEST(FrameImage, GeometryChecks) {
  // The exact and short pairs pin the minimum length from both sides. I420 at 5x3 needs 15 bytes
  // of luma and two 3x2 chroma planes, 27 in all. NV12 at 4x3 needs 12 plus two chroma rows of 4,
  // so 20. For the huge BGRA width, 4 * 0x40000000 is 0 in 32 bits, which would let any stride
  // pass.
  const Case cases[] = {
      {"bgra exact", 3, 2, PixelLayout::Bgra, 12, 24, std::nullopt},
      {"zero width", 0, 2, PixelLayout::Bgra, 12, 24, FrameImageError::ZeroSize},
      {"zero height", 3, 0, PixelLayout::I420, 3, 24, FrameImageError::ZeroSize},
      {"bgra stride below 4w", 3, 2, PixelLayout::Bgra, 11, 24, FrameImageError::StrideTooSmall},
      {"rgba one byte short", 3, 2, PixelLayout::Rgba, 12, 23, FrameImageError::BufferTooShort},
      {"i420 stride below w", 4, 2, PixelLayout::I420, 3, 100, FrameImageError::StrideTooSmall},
      // stride 5: Y 5x3, U and V 3x2 each
      {"i420 odd stride exact", 5, 3, PixelLayout::I420, 5, 27, std::nullopt},
      {"i420 odd stride short", 5, 3, PixelLayout::I420, 5, 26, FrameImageError::BufferTooShort},
      {"nv12 exact", 4, 3, PixelLayout::Nv12, 4, 20, std::nullopt},
      {"nv12 short", 4, 3, PixelLayout::Nv12, 4, 19, FrameImageError::BufferTooShort},
      // An odd width needs room for the last U,V pair in every chroma row.
      {"nv12 odd width stride = width", 3, 2, PixelLayout::Nv12, 3, 100,
       FrameImageError::StrideTooSmall},
      {"nv12 odd width stride = width + 1", 3, 2, PixelLayout::Nv12, 4, 12, std::nullopt},
      // Products saturate instead of wrapping round to a small size.
      {"huge rows", 0xffffffffu, 0xffffffffu, PixelLayout::I420, 0xffffffffu, 64,
       FrameImageError::BufferTooShort},
      {"huge bgra width", 0x40000000u, 1, PixelLayout::Bgra, 0xffffffffu, 64,
       FrameImageError::StrideTooSmall},
  };
  for (const auto& c : cases) {
    auto r = FrameImage::make(c.w, c.h, c.layout, c.stride, 7, std::vector<std::uint8_t>(c.bytes));
    // The ASSERT checks leave the test at once, so error() and the picture are read only when they
    // exist.
    if (c.want) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->captured_at(), 7u) << c.name;
    }
  }
}

// For I420 at 5x3 the chroma stride is 3 and there are 2 rows, so V starts at 15 + 6 = 21. NV12
// keeps U and V together in plane 1 and has no plane 2, and BGRA has nothing beyond plane 0.
TEST(FrameImage, Planes) {
  auto i420 =
      FrameImage::make(5, 3, PixelLayout::I420, 5, 0, std::vector<std::uint8_t>(27)).value();
  ASSERT_TRUE(i420.plane(2));
  EXPECT_EQ(i420.plane(0)->bytes.size(), 15u);
  EXPECT_EQ(i420.plane(1)->stride, 3u);
  EXPECT_EQ(i420.plane(2)->rows, 2u);
  EXPECT_EQ(i420.plane(2)->bytes.data(), i420.data().data() + 21);
  EXPECT_FALSE(i420.plane(3));

  auto nv12 =
      FrameImage::make(4, 3, PixelLayout::Nv12, 4, 0, std::vector<std::uint8_t>(20)).value();
  EXPECT_EQ(nv12.plane(1)->bytes.size(), 8u);
  EXPECT_FALSE(nv12.plane(2));
  auto bgra = FrameImage::make(1, 1, PixelLayout::Bgra, 4, 0, std::vector<std::uint8_t>(4)).value();
  EXPECT_FALSE(bgra.plane(1));
}

}  // namespace
}  // namespace qev::media
