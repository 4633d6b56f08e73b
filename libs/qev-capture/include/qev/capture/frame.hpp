#pragma once
// Captured pictures: the packed BGRA image of every capture path, cropping,
// area-weighted scaling, thumbnails, the shape plan of an outgoing frame and
// the shared frame record handed to the share worker.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qev/capture/status.hpp"
#include "tavro/support/result.hpp"

namespace qev::capture {

using tavro::support::Result;

inline constexpr std::uint64_t kMaxImagePixels = 64'000'000;

// Packed 4-byte pixels (blue, green, red, alpha; thumbnails red, green, blue,
// alpha), rows without gaps. Always 1..64,000,000 pixels with matching data.
class CaptureImage {
 public:
  // "empty image", FrameTooLarge, "image size does not match its data".
  static Result<CaptureImage, CaptureError> create(std::uint32_t width, std::uint32_t height,
                                                   std::vector<std::uint8_t> pixels);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }
  std::span<std::uint8_t> pixels_mut() { return pixels_; }
  std::vector<std::uint8_t> take_pixels() && { return std::move(pixels_); }

  // The top-left part of at most width x height from (x, y); nothing when the
  // origin lies outside or a side is 0.
  std::optional<CaptureImage> crop(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                   std::uint32_t height) const;
  // Sets every fourth byte to 255.
  void set_opaque();

 private:
  CaptureImage(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> p)
      : width_(w), height_(h), pixels_(std::move(p)) {}
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// Packs `rows` rows of `width` four-byte pixels, `pitch` bytes apart in `from`,
// into `to` without gaps, with the alpha byte set (captured surfaces carry no
// meaningful alpha). `to` is written with streaming stores: the frame goes to
// another thread, and the stores would otherwise evict what is read next.
void copy_opaque_rows(const std::uint8_t* from, std::uint64_t pitch, std::uint8_t* to,
                      std::uint32_t width, std::uint32_t rows);

// Exactly width x height, area-weighted (bilinear for reductions to more than
// half the size); nothing for a 0 side or above 64,000,000 pixels.
std::optional<CaptureImage> scale_capture_frame(const CaptureImage& image, std::uint32_t width,
                                                std::uint32_t height);

// Longer side at most 192, red-green-blue-alpha order, alpha 255.
std::optional<CaptureImage> thumbnail_frame(const CaptureImage& image);

struct ShapePlan {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool scale = false;  // false: keep the top-left output size (crop)
  bool operator==(const ShapePlan&) const = default;
};

// Within 3840 x 2160 (either orientation) and of even size.
ShapePlan plan_shape(std::uint32_t width, std::uint32_t height);
Result<CaptureImage, CaptureError> shape_frame(CaptureImage image, const ShapePlan& plan);

// One video frame with shared, immutable pixels. Format 0 is packed blue,
// green, red, alpha (the only one the screen capture writes); 1 a second packed
// layout; 2 planar 4:2:0; 3 4:2:0 with interleaved chroma.
class CapturedFrame {
 public:
  static std::optional<CapturedFrame> create(
      std::shared_ptr<const std::vector<std::uint8_t>> pixels, std::uint32_t width,
      std::uint32_t height, std::uint64_t capture_time, std::uint32_t stride, std::uint8_t format);

  const std::shared_ptr<const std::vector<std::uint8_t>>& pixels() const { return pixels_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t capture_time() const { return capture_time_; }
  std::uint32_t stride() const { return stride_; }
  std::uint8_t format() const { return format_; }

 private:
  CapturedFrame() = default;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t capture_time_ = 0;
  std::uint32_t stride_ = 0;
  std::uint8_t format_ = 0;
};

}  // namespace qev::capture
