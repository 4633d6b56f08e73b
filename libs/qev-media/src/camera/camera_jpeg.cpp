// Motion JPEG: decoded as full-range YCbCr, then scaled to the limited range
// of the rest of the video path.
#include "camera_jpeg.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "qev/media/camera_convert.hpp"

namespace qev::media::impl {
namespace {

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}
// A picture cut short would come out partly grey: drop it instead.
void on_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  if (level < 0 && err->mgr.msg_code == JWRN_JPEG_EOF) err->truncated = true;
}
void no_output(j_common_ptr) {}

// Decodes into `ycc` (3 bytes per pixel; grey pictures get 128 chroma).
// Nothing here may own memory across the jump.
bool decode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* ycc,
            std::uint32_t* width, std::uint32_t* height) {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  err.truncated = false;
  err.mgr.output_message = no_output;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width == 0 ||
      cinfo.image_height == 0 || cinfo.image_width > kMaxCameraSide ||
      cinfo.image_height > kMaxCameraSide) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width, h = cinfo.output_height;
  const std::size_t comps = std::size_t(cinfo.output_components);
  if (w == 0 || h == 0 || comps != (grey ? 1u : 3u)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  ycc->assign(w * h * 3, 128);
  std::uint8_t* base = ycc->data();
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* row = base + std::size_t(cinfo.output_scanline) * w * 3;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    if (grey)  // spread the grey row to every third byte, from the end
      for (std::size_t x = w; x-- > 0;) {
        row[3 * x] = row[x];
        if (x) row[x] = 128;
      }
  }
  const bool complete = cinfo.output_scanline == cinfo.output_height && !err.truncated;
  *width = std::uint32_t(w);
  *height = std::uint32_t(h);
  jpeg_destroy_decompress(&cinfo);
  return complete;
}

std::uint8_t chroma(int sum4) {
  const int avg = (sum4 + 2) >> 2;
  const int c = avg - 128;
  const int d = c >= 0 ? (c * 224 + 127) / 255 : -((-c * 224 + 127) / 255);
  return std::uint8_t(128 + d);
}

}  // namespace

std::optional<FrameImage> jpeg_to_i420(std::span<const std::uint8_t> sample,
                                       std::uint64_t captured_at) {
  if (sample.size() < 4 || sample[0] != 0xFF || sample[1] != 0xD8) return std::nullopt;
  std::vector<std::uint8_t> storage;
  const auto jpeg = with_huffman_tables(sample, storage);
  std::vector<std::uint8_t> ycc;
  std::uint32_t w = 0, h = 0;
  if (!decode(jpeg.data(), jpeg.size(), &ycc, &w, &h)) return std::nullopt;
  if (w == 0 || h == 0 || ycc.size() < std::size_t(w) * h * 3) return std::nullopt;

  const std::uint32_t cw = half_up(w), ch = half_up(h);
  std::vector<std::uint8_t> out(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
    out[i] = std::uint8_t((ycc[3 * i] * 219 + 127) / 255 + 16);
  std::uint8_t* ou = out.data() + std::size_t(w) * h;
  std::uint8_t* ov = ou + std::size_t(cw) * ch;
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return int(ycc[(std::size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 3 + c]);
  };
  for (std::uint32_t r = 0; r < ch; ++r)
    for (std::uint32_t j = 0; j < cw; ++j) {
      const std::uint32_t x = 2 * j, y = 2 * r;
      for (int c = 1; c <= 2; ++c) {
        const int sum = px(x, y, c) + px(x + 1, y, c) + px(x, y + 1, c) + px(x + 1, y + 1, c);
        (c == 1 ? ou : ov)[std::size_t(r) * cw + j] = chroma(sum);
      }
    }
  auto image = FrameImage::make(w, h, PixelLayout::I420, w, captured_at, std::move(out));
  if (!image) return std::nullopt;
  return std::move(image).value();
}

}  // namespace qev::media::impl
