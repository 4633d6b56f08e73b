/*
 * Checks convert_to_i420, which turns one raw camera sample into a packed I420 frame or refuses
 * it. The helpers build inputs whose right answer is known: planar lays a reference picture out in
 * a camera format, flat_jpeg encodes a single colour with libjpeg, and without_tables strips a
 * JPEG as some cameras do. The tests then compare bytes, going from planar and packed layouts
 * through size limits to JPEG. A stride of 0 stands for the smallest one the converter accepts for
 * the format.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "qev/media/camera_convert.hpp"

namespace qev::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = std::uint8_t(rng());
  return b;
}

Bytes i420_of(const std::optional<FrameImage>& f) {
  if (!f) return {};
  // I420 and a stride equal to the width are checked here, so callers may index the bytes as a
  // picture without row padding.
  EXPECT_EQ(f->layout(), PixelLayout::I420);
  EXPECT_EQ(f->stride(), f->width());
  return Bytes(f->data().begin(), f->data().end());
}

// Lays a packed I420 picture out in one of the planar camera formats with
// padded rows (padding 0xEE, which must never reach the output).
Bytes planar(const Bytes& ref, std::uint32_t w, std::uint32_t h, std::uint32_t s, CameraFormat f) {
  const std::uint32_t cw = half_up(w), ch = half_up(h);
  const std::uint8_t* y = ref.data();
  const std::uint8_t* u = y + w * h;
  const std::uint8_t* v = u + cw * ch;
  Bytes out;
  // The stride must be at least n: the subtraction is unsigned and would wrap to a huge padding
  // count.
  auto row = [&](const std::uint8_t* p, std::uint32_t n, std::uint32_t stride) {
    out.insert(out.end(), p, p + n);
    out.insert(out.end(), stride - n, 0xEE);
  };
  for (std::uint32_t r = 0; r < h; ++r) row(y + r * w, w, s);
  const std::uint32_t cs = (s + 1) / 2;
  switch (f) {
    case CameraFormat::I420:
    case CameraFormat::Yv12: {
      // The two formats differ in plane order alone: Yv12 stores V ahead of U.
      const bool yv = f == CameraFormat::Yv12;
      for (auto* plane : {yv ? v : u, yv ? u : v})
        for (std::uint32_t r = 0; r < ch; ++r) row(plane + r * cw, cw, cs);
      break;
    }
    case CameraFormat::Nv12:
    case CameraFormat::Nv21:
      for (std::uint32_t r = 0; r < ch; ++r) {
        Bytes pairs;
        // An odd width rounds up to whole pairs: 5 pixels need 3 pairs, or 6 bytes, one more than
        // the luma row.
        for (std::uint32_t j = 0; j < cw; ++j) {
          const std::uint8_t a = u[r * cw + j], b = v[r * cw + j];
          pairs.push_back(f == CameraFormat::Nv12 ? a : b);
          pairs.push_back(f == CameraFormat::Nv12 ? b : a);
        }
        row(pairs.data(), 2 * cw, s);
      }
      break;
    default:
      break;
  }
  return out;
}

TEST(CameraConvert, PlanarFormatsMatchTheReference) {
  const std::uint32_t w = 5, h = 3, cw = 3, ch = 2;
  const Bytes ref = noise(w * h + 2 * cw * ch, 1);
  for (auto f : {CameraFormat::I420, CameraFormat::Yv12, CameraFormat::Nv12, CameraFormat::Nv21})
    for (std::uint32_t stride : {0u, 9u}) {
      SCOPED_TRACE(::testing::Message() << int(f) << " stride " << stride);
      const std::uint32_t s =
          stride ? stride : (f == CameraFormat::Nv12 || f == CameraFormat::Nv21 ? 6 : 5);
      const Bytes sample = planar(ref, w, h, s, f);
      auto img = convert_to_i420(sample, {w, h, stride ? s : 0, f}, 77);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->captured_at(), 77u);
      // With stride 0 the converter takes these rows as 5 bytes apart, while the sample was laid
      // out with 6. The pixels cannot match, so just acceptance and the timestamp are checked
      // here; the next test covers the tight layout.
      if (stride == 0 && (f == CameraFormat::Nv12 || f == CameraFormat::Nv21)) continue;
      EXPECT_EQ(i420_of(img), ref);
    }
}

TEST(CameraConvert, Nv12OddWidthLastChromaBeyondTheSampleIsNeutral) {
  // Stride = width = 5: the interleaved rows hold 2.5 pairs, the last V is past the end.
  const std::uint32_t w = 5, h = 2;
  Bytes sample = noise(5 * 2 + 5, 2);
  auto img = convert_to_i420(sample, {w, h, 0, CameraFormat::Nv12}, 0);
  const Bytes out = i420_of(img);
  // The chroma is 3x1, so U fills bytes 10 to 12 and V bytes 13 to 15. The sample's chroma row
  // holds U0 V0 U1 V1 U2 at 10 to 14 and then ends.
  ASSERT_EQ(out.size(), 10u + 6u);
  EXPECT_EQ(out[10], sample[10]);  // U0
  EXPECT_EQ(out[13], sample[11]);  // V0
  EXPECT_EQ(out[12], sample[14]);  // U2
  EXPECT_EQ(out[15], 128);         // V2 lies beyond the sample
}

TEST(CameraConvert, PackedFormatsAverageTwoRowsOfChroma) {
  // 3x3 with stride 0: minimum stride 8, chroma 2x2; the last row pairs with itself.
  const std::uint32_t w = 3, h = 3;
  const Bytes yuyv = noise(8 * 3, 3);
  Bytes uyvy(yuyv.size());
  for (std::size_t i = 0; i < yuyv.size(); i += 2) {  // swap each Y with its chroma byte
    uyvy[i] = yuyv[i + 1];
    uyvy[i + 1] = yuyv[i];
  }
  Bytes expect;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) expect.push_back(yuyv[y * 8 + 2 * x]);
  // In a Y U Y V group, U sits at offset 1 and V at offset 3.
  for (std::uint32_t off : {1u, 3u})
    for (std::uint32_t r = 0; r < 2; ++r)
      for (std::uint32_t j = 0; j < 2; ++j) {
        const std::uint32_t a = yuyv[2 * r * 8 + 4 * j + off];
        // For the second chroma row, 2 * 1 + 1 = 3 is past the last row and is clamped to 2, so
        // that row is averaged with itself.
        const std::uint32_t b = yuyv[std::min(2 * r + 1, h - 1) * 8 + 4 * j + off];
        // Halves round up: 10 and 13 give (10 + 13 + 1) >> 1 = 12.
        expect.push_back(std::uint8_t((a + b + 1) >> 1));
      }
  EXPECT_EQ(i420_of(convert_to_i420(yuyv, {w, h, 0, CameraFormat::Yuyv}, 0)), expect);
  EXPECT_EQ(i420_of(convert_to_i420(uyvy, {w, h, 0, CameraFormat::Uyvy}, 0)), expect);
  // The last row needs only its own pixels, not a whole stride.
  const Bytes padded = noise(10 * 2 + 8, 5);
  // Two strides of 10 and a last row of 8 make 28 bytes, which is enough; 27 is refused below.
  EXPECT_TRUE(convert_to_i420(padded, {w, h, 10, CameraFormat::Yuyv}, 0));
  EXPECT_FALSE(convert_to_i420(std::span(padded).first(27), {w, h, 10, CameraFormat::Yuyv}, 0));
}

TEST(CameraConvert, GreyHasNeutralChroma) {
  const Bytes sample = noise(4 * 3 + 3, 4);  // stride 4, last row 3 bytes
  const Bytes out = i420_of(convert_to_i420(sample, {3, 4, 4, CameraFormat::Grey}, 0));
  ASSERT_EQ(out.size(), 12u + 8u);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(out[y * 3 + x], sample[y * 4 + x]);
  for (std::size_t i = 12; i < out.size(); ++i) EXPECT_EQ(out[i], 128);
}

TEST(CameraConvert, RefusesBadGeometry) {
  const Bytes big(64 * 1024, 1);
  struct Case {
    const char* name;
    FrameLayout layout;
    std::size_t size;
  };
  // The buffer is larger than any of these pictures needs, so the size and stride cases fail on
  // their geometry. The cases one byte short pin the exact minimum, such as 16 + 8 = 24 for a 4x4
  // I420 picture.
  const Case cases[] = {
      {"width 0", {0, 2, 0, CameraFormat::Grey}, 100},
      {"height 8193", {2, 8193, 2, CameraFormat::Grey}, big.size()},
      {"width 8193", {8193, 1, 0, CameraFormat::Grey}, big.size()},
      {"stride below minimum", {4, 2, 7, CameraFormat::Yuyv}, 100},
      {"i420 one byte short", {4, 4, 0, CameraFormat::I420}, 16 + 8 - 1},
      {"yuyv one byte short", {4, 2, 0, CameraFormat::Yuyv}, 16 - 1},
      {"nv12 one byte short", {4, 4, 0, CameraFormat::Nv12}, 24 - 1},
      {"format out of range", {2, 2, 0, CameraFormat(8)}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(convert_to_i420(std::span(big).first(c.size), c.layout, 0));
  }
  EXPECT_TRUE(convert_to_i420(std::span(big).first(24), {4, 4, 0, CameraFormat::I420}, 0));
}

// A baseline JPEG of a flat full-range colour, with the standard tables.
Bytes flat_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t cb,
                std::uint8_t cr) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // A null buffer of size 0 makes jpeg_mem_dest allocate one itself. It belongs to the caller,
  // hence the copy and the free at the end.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  // The input is already YCbCr, so libjpeg stores the given values without a colour conversion.
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  Bytes row;
  for (std::uint32_t x = 0; x < w; ++x) row.insert(row.end(), {y, cb, cr});
  while (c.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// The same picture with every Huffman table segment removed, as cameras send it.
Bytes without_tables(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  // Stops at the start of scan, 0xDA, because the compressed data after it is not split into
  // segments with a length.
  while (pos + 4 <= jpeg.size() && jpeg[pos + 1] != 0xDA) {
    const std::size_t len = std::size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    if (jpeg[pos + 1] != 0xC4)
      out.insert(out.end(), jpeg.begin() + pos, jpeg.begin() + pos + 2 + len);
    // The stored length counts its own two bytes but not the two marker bytes, so the next segment
    // is 2 + len further on.
    pos += 2 + len;
  }
  out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
  return out;
}

TEST(CameraConvert, MjpegScalesFullRangeToLimited) {
  struct Case {
    std::uint8_t y, cb, cr, want_y, want_u, want_v;
  };
  // Luma shrinks from 0..255 to 16..235 and chroma to 16..240 around 128. For example, 128 becomes
  // 16 + 128 * 219 / 255, about 126. The tolerance of 1 leaves room for rounding in the codec.
  for (auto c : {Case{0, 255, 0, 16, 240, 16}, Case{255, 0, 255, 235, 16, 240},
                 Case{128, 128, 128, 126, 128, 128}}) {
    SCOPED_TRACE(int(c.y));
    const Bytes jpeg = flat_jpeg(5, 3, c.y, c.cb, c.cr);
    // Width and height are given as 0, so the size has to come from the JPEG: 15 luma bytes and
    // two chroma planes of 3 * 2.
    const Bytes out = i420_of(convert_to_i420(jpeg, {0, 0, 0, CameraFormat::Mjpeg}, 0));
    ASSERT_EQ(out.size(), 15u + 12u);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_NEAR(out[i], c.want_y, 1);
    for (std::size_t i = 15; i < 21; ++i) EXPECT_NEAR(out[i], c.want_u, 1);
    for (std::size_t i = 21; i < 27; ++i) EXPECT_NEAR(out[i], c.want_v, 1);
  }
}

TEST(CameraConvert, MjpegWithoutHuffmanTablesGetsTheStandardOnes) {
  const Bytes jpeg = flat_jpeg(16, 8, 200, 60, 190);
  const Bytes bare = without_tables(jpeg);
  ASSERT_LT(bare.size(), jpeg.size());
  Bytes storage;
  // A picture with tables is used as it is.
  EXPECT_EQ(with_huffman_tables(jpeg, storage).data(), jpeg.data());
  // The result may point into storage, which therefore has to outlive it.
  auto fixed = with_huffman_tables(bare, storage);
  // Four table segments with 21 bytes of overhead each and 12, 12, 162 and 162 symbols come to 84
  // + 348 = 432.
  EXPECT_EQ(fixed.size(), bare.size() + 432);
  const FrameLayout mj{0, 0, 0, CameraFormat::Mjpeg};
  EXPECT_EQ(i420_of(convert_to_i420(bare, mj, 0)), i420_of(convert_to_i420(jpeg, mj, 0)));
}

TEST(CameraConvert, MjpegRefusesDamage) {
  const Bytes jpeg = flat_jpeg(8, 8, 10, 20, 30);
  const FrameLayout mj{0, 0, 0, CameraFormat::Mjpeg};
  Bytes no_soi(jpeg.begin() + 2, jpeg.end());
  EXPECT_FALSE(convert_to_i420(no_soi, mj, 0));
  EXPECT_FALSE(convert_to_i420(Bytes{0xFF, 0xD8, 0xFF}, mj, 0));
  // A picture that breaks off early is refused as a whole, not returned with the missing part
  // filled in.
  EXPECT_FALSE(convert_to_i420(Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 3), mj, 0));
  EXPECT_FALSE(convert_to_i420(noise(500, 9), mj, 0));
}

}  // namespace
}  // namespace qev::media
