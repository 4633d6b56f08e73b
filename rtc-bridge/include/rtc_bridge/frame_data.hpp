#pragma once
// The pixel or encoded data behind a video frame, shared by reference between
// every buffer object, frame and builder that refers to it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc_bridge {

// Kinds of frame buffers, numbered as the backend expects.
enum class VideoFrameBufferType : std::int32_t {
  Native = 0,
  I420 = 1,
  I420A = 2,
  I422 = 3,
  I444 = 4,
  I010 = 5,
  I210 = 6,
  I410 = 7,
  NV12 = 8,
};

// The largest pixel block of any format, in bytes; larger buffers are refused.
inline constexpr std::int64_t kMaxFrameBytes = 0x7fffffff;

namespace impl {

class FrameData {
 public:
  virtual ~FrameData() = default;
  virtual VideoFrameBufferType type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Planar data: plane addresses and strides (bytes; samples for 16-bit planes).
  virtual std::uint8_t* plane(int) { return nullptr; }
  virtual int stride(int) const { return 0; }
};

// Planes in memory the bridge allocated, or that another owner keeps alive.
class PlanarData : public FrameData {
 public:
  PlanarData(VideoFrameBufferType type, int width, int height) : type_(type), width_(width), height_(height) {}
  VideoFrameBufferType type() const override { return type_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::uint8_t* plane(int i) override { return i >= 0 && i < 4 ? planes_[static_cast<std::size_t>(i)] : nullptr; }
  int stride(int i) const override { return i >= 0 && i < 4 ? strides_[static_cast<std::size_t>(i)] : 0; }

  // Allocates one block for all planes; `strides` in bytes, `rows` per plane.
  // False (nothing allocated) for a negative size or a block past kMaxFrameBytes.
  [[nodiscard]] bool allocate(std::array<int, 4> strides, std::array<int, 4> rows, int sample_bytes = 1);
  void set_plane(int i, std::uint8_t* data, int stride) {
    planes_[static_cast<std::size_t>(i)] = data;
    strides_[static_cast<std::size_t>(i)] = stride;
  }

 private:
  VideoFrameBufferType type_;
  int width_, height_;
  std::array<std::uint8_t*, 4> planes_{};
  std::array<int, 4> strides_{};
  std::vector<std::uint8_t> storage_;
};

}  // namespace impl
}  // namespace rtc_bridge
