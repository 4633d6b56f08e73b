// Geometry checks of published pictures.
#include "qev/media/frame_image.hpp"

#include <limits>

namespace qev::media {

using tavro::support::err;

std::string_view text(FrameImageError e) {
  switch (e) {
    case FrameImageError::ZeroSize:
      return "the picture has no pixels";
    case FrameImageError::StrideTooSmall:
      return "the row stride is smaller than a row";
    case FrameImageError::BufferTooShort:
      return "the buffer is shorter than the picture";
  }
  return "the picture is invalid";
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

namespace {

std::uint64_t required_bytes(PixelLayout layout, std::uint32_t stride, std::uint32_t height) {
  const std::uint64_t first = sat_mul(stride, height);
  switch (layout) {
    case PixelLayout::Bgra:
    case PixelLayout::Rgba:
      return first;
    case PixelLayout::I420:
      return sat_add(first, sat_mul(2, sat_mul(half_up(stride), half_up(height))));
    case PixelLayout::Nv12:
      return sat_add(first, sat_mul(stride, half_up(height)));
  }
  return std::numeric_limits<std::uint64_t>::max();
}

bool stride_fits(PixelLayout layout, std::uint32_t width, std::uint32_t stride) {
  switch (layout) {
    case PixelLayout::Bgra:
    case PixelLayout::Rgba:
      return stride >= sat_mul(4, width);
    case PixelLayout::I420:
      return stride >= width;
    // The interleaved rows hold a U,V pair per chroma column: an odd width
    // needs one byte more than the width, or the last pair is read past the end.
    case PixelLayout::Nv12:
      return stride >= width && stride >= sat_mul(2, half_up(width));
  }
  return false;
}

}  // namespace

tavro::support::Result<FrameImage, FrameImageError> FrameImage::make(
    std::uint32_t width, std::uint32_t height, PixelLayout layout, std::uint32_t stride,
    std::uint64_t captured_at, std::vector<std::uint8_t> bytes) {
  return share(width, height, layout, stride, captured_at,
               std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

tavro::support::Result<FrameImage, FrameImageError> FrameImage::share(
    std::uint32_t width, std::uint32_t height, PixelLayout layout, std::uint32_t stride,
    std::uint64_t captured_at, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (width == 0 || height == 0) return err(FrameImageError::ZeroSize);
  if (!stride_fits(layout, width, stride)) return err(FrameImageError::StrideTooSmall);
  if (!bytes || bytes->size() < required_bytes(layout, stride, height))
    return err(FrameImageError::BufferTooShort);
  FrameImage image;
  image.data_ = std::move(bytes);
  image.width_ = width;
  image.height_ = height;
  image.layout_ = layout;
  image.stride_ = stride;
  image.captured_at_ = captured_at;
  return image;
}

std::optional<PlaneBytes> FrameImage::plane(std::uint32_t index) const {
  const std::span<const std::uint8_t> all = data();
  const std::uint64_t y_size = sat_mul(stride_, height_);
  auto take = [&](std::uint64_t offset, std::uint32_t plane_stride,
                  std::uint32_t rows) -> std::optional<PlaneBytes> {
    const std::uint64_t size = sat_mul(plane_stride, rows);
    if (offset > all.size() || size > all.size() - offset) return std::nullopt;
    return PlaneBytes{all.subspan(offset, size), plane_stride, rows};
  };
  if (index == 0) return take(0, stride_, height_);
  if (layout_ == PixelLayout::I420 && (index == 1 || index == 2)) {
    const std::uint32_t c = half_up(stride_);
    const std::uint32_t r = half_up(height_);
    return take(sat_add(y_size, index == 2 ? sat_mul(c, r) : 0), c, r);
  }
  if (layout_ == PixelLayout::Nv12 && index == 1) return take(y_size, stride_, half_up(height_));
  return std::nullopt;
}

}  // namespace qev::media
