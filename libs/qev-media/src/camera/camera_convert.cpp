// Camera samples of the uncompressed formats to packed I420.
#include "qev/media/camera_convert.hpp"

#include <algorithm>
#include <cstring>

#include "camera_jpeg.hpp"

namespace qev::media {
namespace {

std::uint64_t min_stride(CameraFormat f, std::uint32_t w) {
  return (f == CameraFormat::Yuyv || f == CameraFormat::Uyvy) ? 4ull * half_up(w) : w;
}

std::uint64_t bytes_needed(CameraFormat f, std::uint64_t s, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t ch = half_up(h), cw = half_up(w);
  switch (f) {
    case CameraFormat::I420:
    case CameraFormat::Yv12:
      return s * h + 2 * ((s + 1) / 2) * ch;
    case CameraFormat::Nv12:
    case CameraFormat::Nv21:
      return s * (h + ch);
    case CameraFormat::Yuyv:
    case CameraFormat::Uyvy:
      return s * (h - 1) + 4 * cw;
    case CameraFormat::Grey:
      return s * (h - 1) + w;
    case CameraFormat::Mjpeg:
      return 0;
  }
  return 0;
}

}  // namespace

std::optional<FrameImage> convert_to_i420(std::span<const std::uint8_t> sample,
                                          const FrameLayout& layout, std::uint64_t captured_at) {
  if (layout.format == CameraFormat::Mjpeg) return impl::jpeg_to_i420(sample, captured_at);
  const std::uint32_t w = layout.width, h = layout.height;
  if (w < 1 || w > kMaxCameraSide || h < 1 || h > kMaxCameraSide) return std::nullopt;
  if (std::uint8_t(layout.format) > 7) return std::nullopt;
  const std::uint64_t s = layout.stride ? layout.stride : min_stride(layout.format, w);
  if (s < min_stride(layout.format, w)) return std::nullopt;
  if (sample.size() < bytes_needed(layout.format, s, w, h)) return std::nullopt;

  const std::uint32_t cw = half_up(w), ch = half_up(h);
  std::vector<std::uint8_t> out(std::size_t(w) * h + 2 * std::size_t(cw) * ch, 128);
  std::uint8_t* oy = out.data();
  std::uint8_t* ou = oy + std::size_t(w) * h;
  std::uint8_t* ov = ou + std::size_t(cw) * ch;
  const std::uint8_t* in = sample.data();
  auto copy_luma = [&] {
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(oy + std::size_t(y) * w, in + s * y, w);
  };

  switch (layout.format) {
    case CameraFormat::I420:
    case CameraFormat::Yv12: {
      copy_luma();
      const std::uint64_t cs = (s + 1) / 2;
      const std::uint64_t first = s * h, second = first + cs * ch;
      const bool yv = layout.format == CameraFormat::Yv12;
      const std::uint8_t* u = in + (yv ? second : first);
      const std::uint8_t* v = in + (yv ? first : second);
      for (std::uint32_t r = 0; r < ch; ++r) {
        std::memcpy(ou + std::size_t(r) * cw, u + cs * r, cw);
        std::memcpy(ov + std::size_t(r) * cw, v + cs * r, cw);
      }
      break;
    }
    case CameraFormat::Nv12:
    case CameraFormat::Nv21: {
      copy_luma();
      const bool swap = layout.format == CameraFormat::Nv21;
      const std::uint64_t base = s * h;
      auto at = [&](std::uint64_t i) -> std::uint8_t { return i < sample.size() ? in[i] : 128; };
      for (std::uint32_t r = 0; r < ch; ++r)
        for (std::uint32_t j = 0; j < cw; ++j) {
          const std::uint64_t i = base + s * r + 2ull * j;
          const std::uint8_t a = at(i), b = at(i + 1);
          ou[std::size_t(r) * cw + j] = swap ? b : a;
          ov[std::size_t(r) * cw + j] = swap ? a : b;
        }
      break;
    }
    case CameraFormat::Yuyv:
    case CameraFormat::Uyvy: {
      const bool uy = layout.format == CameraFormat::Uyvy;
      const std::uint32_t yoff = uy ? 1 : 0, uoff = uy ? 0 : 1, voff = uy ? 2 : 3;
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = in + s * y;
        for (std::uint32_t x = 0; x < w; ++x) oy[std::size_t(y) * w + x] = row[2 * x + yoff];
      }
      for (std::uint32_t r = 0; r < ch; ++r) {
        const std::uint8_t* a = in + s * (2ull * r);
        const std::uint8_t* b = in + s * std::min<std::uint64_t>(2ull * r + 1, h - 1);
        for (std::uint32_t j = 0; j < cw; ++j) {
          ou[std::size_t(r) * cw + j] = std::uint8_t((a[4 * j + uoff] + b[4 * j + uoff] + 1) >> 1);
          ov[std::size_t(r) * cw + j] = std::uint8_t((a[4 * j + voff] + b[4 * j + voff] + 1) >> 1);
        }
      }
      break;
    }
    case CameraFormat::Grey:
      copy_luma();
      break;
    case CameraFormat::Mjpeg:
      return std::nullopt;
  }
  auto image = FrameImage::make(w, h, PixelLayout::I420, w, captured_at, std::move(out));
  if (!image) return std::nullopt;
  return std::move(image).value();
}

}  // namespace qev::media
