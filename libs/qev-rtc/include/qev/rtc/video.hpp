#pragma once
// Local video the engine pushes: camera frames and screen frames, and the
// sources that take them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qev/rtc/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::rtc {

inline constexpr std::uint32_t kMaxVideoSide = 8192;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
std::string debug_text(const PixelSize& size);  // PixelSize { width: 1, height: 2 }

// Pixel formats of camera frames; screen frames use the two packed ones.
inline constexpr std::uint8_t kPixelBgra = 0;  // bytes blue, green, red, alpha
inline constexpr std::uint8_t kPixelRgba = 1;  // bytes red, green, blue, alpha
inline constexpr std::uint8_t kPixelI420 = 2;  // three planes
inline constexpr std::uint8_t kPixelNv12 = 3;  // luma, then interleaved chroma

struct CameraFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint8_t format = kPixelBgra;
};

struct ScreenFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint64_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t format = kPixelBgra;
};

class RtcScreenSource {
 public:
  virtual ~RtcScreenSource() = default;
  virtual std::string debug_text() const = 0;
  virtual tavro::support::Result<void, RtcError> push_frame(ScreenFrame frame) = 0;
  virtual PixelSize size() const = 0;
  // Later pushes fail with Closed; a push in progress has finished on return.
  virtual void close() = 0;
};

class RtcCameraSource {
 public:
  virtual ~RtcCameraSource() = default;
  // Refused frames are only counted.
  virtual void push(CameraFrame frame) = 0;
  virtual std::string debug_text() const = 0;
  virtual PixelSize size() const = 0;
};

}  // namespace qev::rtc
