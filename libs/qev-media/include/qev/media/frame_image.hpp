#pragma once
// One published picture: immutable, shared by reference between the frame hub
// and the pulls that use it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tavro/support/result.hpp"

namespace qev::media {

enum class PixelLayout : std::uint8_t { Bgra = 0, Rgba = 1, I420 = 2, Nv12 = 3 };

enum class FrameImageError : std::uint8_t { ZeroSize = 0, StrideTooSmall = 1, BufferTooShort = 2 };
std::string_view text(FrameImageError e);

// Bytes, row stride and row count of one plane.
struct PlaneBytes {
  std::span<const std::uint8_t> bytes;
  std::uint32_t stride = 0;
  std::uint32_t rows = 0;
};

// Products in this library saturate at the largest u64 instead of wrapping.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
inline constexpr std::uint32_t half_up(std::uint32_t v) {
  return v / 2 + (v & 1u);
}

class FrameImage {
 public:
  // Checks the geometry against the bytes and takes them over.
  static tavro::support::Result<FrameImage, FrameImageError> make(
      std::uint32_t width, std::uint32_t height, PixelLayout layout, std::uint32_t stride,
      std::uint64_t captured_at, std::vector<std::uint8_t> bytes);
  // The same over bytes someone else keeps too (no copy); null bytes are too short.
  static tavro::support::Result<FrameImage, FrameImageError> share(
      std::uint32_t width, std::uint32_t height, PixelLayout layout, std::uint32_t stride,
      std::uint64_t captured_at, std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride() const { return stride_; }
  PixelLayout layout() const { return layout_; }
  // Nanoseconds on the hub's clock.
  std::uint64_t captured_at() const { return captured_at_; }
  std::span<const std::uint8_t> data() const { return *data_; }

  // Plane 0 for every layout; planes 1 and 2 of I420, plane 1 of NV12.
  std::optional<PlaneBytes> plane(std::uint32_t index) const;

 private:
  FrameImage() = default;
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t captured_at_ = 0;
  std::uint32_t stride_ = 0;
  PixelLayout layout_ = PixelLayout::Bgra;
};

}  // namespace qev::media
