#pragma once
// Shared pieces of the device and capture code: the device id rule, the device
// error, the size at which a captured surface is processed, and the planes of
// a planar frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qev::core {

// The longest device id (in bytes) that is accepted.
inline constexpr std::size_t kMaxDeviceId = 4096;
// A device id as it may be chosen: 1..kMaxDeviceId bytes of UTF-8 without
// C0 controls, DEL or C1 controls.
bool is_device_id(std::string_view id);

enum class DeviceErrorKind : std::uint8_t {
  PermissionDenied,
  NotFound,
  Busy,
  Unsupported,
  FrameProcessingUnavailable,
  Backend,
};

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::Backend;
  std::string backend_text;  // the platform's own description, for Backend only

  static DeviceError backend(std::string text) {
    return DeviceError{DeviceErrorKind::Backend, std::move(text)};
  }
  // "permission denied", ..., "backend failure: " followed by the text.
  std::string text() const;
  bool operator==(const DeviceError&) const = default;
};

struct CaptureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// Within 3840 x 2160 (2160 x 3840 for portrait), never enlarged, both sides even
// and at least 2; degenerate input gives 1920 x 1080.
CaptureSize fit_capture_size(double width, double height, double scale);

enum class FrameLayout : std::uint8_t { Packed, I420, Nv12 };

struct FrameView {
  std::span<const std::uint8_t> data;
  std::uint32_t height = 0;  // rows of the first plane
  std::uint32_t stride = 0;  // bytes per row of the first plane
  FrameLayout layout = FrameLayout::Packed;
};

struct FramePlane {
  std::span<const std::uint8_t> bytes;
  std::uint32_t stride = 0;
  std::uint32_t rows = 0;
};

// Plane 0, 1 or 2; nothing when the plane does not exist or the data is too short.
std::optional<FramePlane> frame_plane(const FrameView& frame, std::size_t index);

}  // namespace qev::core
