#include "qev/core/device.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavro/support/text.hpp"

namespace qev::core {

bool is_device_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeviceId) return false;
  for (std::size_t i = 0; i < id.size();) {
    const auto cp = tavro::support::next_code_point(id, i);
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

namespace {

constexpr double kMaxLong = 3840.0;
constexpr double kMaxShort = 2160.0;
constexpr CaptureSize kFallbackSize{1920, 1080};

std::uint32_t fit_side(double side, double factor) {
  const double product = side * factor;
  if (std::isnan(product)) return 2;
  const double rounded = std::round(product);  // halves away from zero
  const double clamped = std::clamp(rounded, 0.0, 4294967295.0);
  const auto value = static_cast<std::uint32_t>(clamped);
  if (value < 3) return 2;
  return value & ~std::uint32_t{1};
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

std::string DeviceError::text() const {
  switch (kind) {
    case DeviceErrorKind::PermissionDenied: return "permission denied";
    case DeviceErrorKind::NotFound: return "no such device or source";
    case DeviceErrorKind::Busy: return "the device is busy";
    case DeviceErrorKind::Unsupported: return "not supported on this system";
    case DeviceErrorKind::FrameProcessingUnavailable: return "frame processing unavailable";
    case DeviceErrorKind::Backend: return "backend failure: " + backend_text;
  }
  return "backend failure: " + backend_text;
}

CaptureSize fit_capture_size(double width, double height, double scale) {
  const double pw = width * scale;
  const double ph = height * scale;
  if (!(ph > 0) || std::isnan(pw) || std::isnan(ph) || !(pw > 0)) return kFallbackSize;
  const double longer = std::max(pw, ph);
  const double shorter = std::min(pw, ph);
  const double by_short = kMaxShort / shorter;
  double factor = std::isnan(by_short) ? kMaxLong / longer : std::min(by_short, kMaxLong / longer);
  factor = std::min(factor, 1.0);
  return CaptureSize{fit_side(pw, factor), fit_side(ph, factor)};
}

std::optional<FramePlane> frame_plane(const FrameView& frame, std::size_t index) {
  const std::uint64_t h = frame.height;
  const std::uint64_t s = frame.stride;
  const std::uint64_t ch = h - h / 2;
  const std::uint64_t cs = s - s / 2;
  std::uint64_t offset = 0, stride = 0, rows = 0;
  switch (frame.layout) {
    case FrameLayout::I420:
      if (index == 0) {
        stride = s, rows = h;
      } else if (index == 1) {
        offset = sat_mul(h, s), stride = cs, rows = ch;
      } else if (index == 2) {
        offset = sat_add(sat_mul(h, s), sat_mul(ch, cs)), stride = cs, rows = ch;
      } else {
        return std::nullopt;
      }
      break;
    case FrameLayout::Nv12:
      if (index == 0) {
        stride = s, rows = h;
      } else if (index == 1) {
        offset = sat_mul(h, s), stride = s, rows = ch;
      } else {
        return std::nullopt;
      }
      break;
    case FrameLayout::Packed:
      if (index != 0) return std::nullopt;
      stride = s, rows = h;
      break;
  }
  const std::uint64_t size = sat_mul(stride, rows);
  if (sat_add(offset, size) > frame.data.size()) return std::nullopt;
  return FramePlane{frame.data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)),
                    static_cast<std::uint32_t>(stride), static_cast<std::uint32_t>(rows)};
}

}  // namespace qev::core
