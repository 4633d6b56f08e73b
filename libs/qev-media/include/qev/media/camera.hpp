/*
 * Passes camera data between the backend, the control and the owner as plain values. A
 * CameraRequest goes into a capture start, which answers with a CameraError or delivers pictures
 * and CameraNotice values through the two sink types. The owner is shown a CameraStatus, and
 * status_of turns an error into one. CameraDemand travels the other way and says whether a capture
 * is wanted at all.
 */
#pragma once
// The camera's shared vocabulary: formats, requests, errors, notices and the
// statuses the owner of a camera sees.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev/media/frame_image.hpp"

namespace qev::media {

enum class CameraFormat : std::uint8_t {
  I420 = 0,
  Yv12 = 1,
  Nv12 = 2,
  Nv21 = 3,
  Yuyv = 4,
  Uyvy = 5,
  Grey = 6,
  Mjpeg = 7
};

// stride 0 means the smallest stride of the format.
struct FrameLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  CameraFormat format = CameraFormat::I420;
  bool operator==(const FrameLayout&) const = default;
};

struct CameraDevice {
  std::string id;  // the device node's stable path
  std::string label;
  bool operator==(const CameraDevice&) const = default;
};

struct CameraRequest {
  std::optional<std::string> device;  // none: the first camera
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t style = 0;  // background style; 0 is none
  // Requests may ask for 1 to 120, the bounds kMinCameraFps and kMaxCameraFps.
  std::uint32_t fps = 30;
};

enum class CameraErrorKind : std::uint8_t {
  Denied = 0,
  NotFound = 1,
  InUse = 2,
  NoMode = 3,
  Background = 4,
  Other = 5
};

struct CameraError {
  CameraErrorKind kind = CameraErrorKind::Other;
  std::string detail;  // with Other
  // Compares the detail too, so two Other errors with different texts are unequal.
  bool operator==(const CameraError&) const = default;
};
std::string text(const CameraError& e);

inline constexpr std::string_view kCameraServiceUnavailable = "camera service unavailable";
inline constexpr std::string_view kCameraRateOutOfRange = "camera frame rate out of range";

namespace notice {
struct Live {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Live&) const = default;
};
// Carries no data: which alternative the variant holds is the whole message.
struct Lost {
  bool operator==(const Lost&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct BackgroundUnavailable {
  bool operator==(const BackgroundUnavailable&) const = default;
};
struct BackgroundFailed {
  bool operator==(const BackgroundFailed&) const = default;
};
}  // namespace notice
using CameraNotice = std::variant<notice::Live, notice::Lost, notice::Failed,
                                  notice::BackgroundUnavailable, notice::BackgroundFailed>;

// The order matters: failure() compares by value, so every failure kind must stand at or before
// Failed and every other kind after it.
enum class CameraStatusKind : std::uint8_t {
  NotFound,
  Denied,
  InUse,
  Disconnected,
  NoPicture,
  Unsupported,
  BackgroundFailed,
  Failed,
  Off,
  Starting,
  Running,
  Live
};

struct CameraStatus {
  CameraStatusKind kind = CameraStatusKind::Off;
  std::string detail;        // with Failed
  std::uint32_t width = 0;   // with Live
  std::uint32_t height = 0;  // with Live
  bool operator==(const CameraStatus&) const = default;

  // The braces fill members by position, so reordering the fields of CameraStatus would break this
  // and live().
  static CameraStatus of(CameraStatusKind k) { return CameraStatus{k, {}, 0, 0}; }
  static CameraStatus live(std::uint32_t w, std::uint32_t h) {
    return CameraStatus{CameraStatusKind::Live, {}, w, h};
  }
  // For example Unsupported (5) and Failed (7) count as failures, while Off (8) and Live (11) do
  // not.
  bool failure() const { return kind <= CameraStatusKind::Failed; }
  bool retryable() const;
  bool running_or_live() const {
    return kind == CameraStatusKind::Running || kind == CameraStatusKind::Live;
  }
};
std::string text(const CameraStatus& s);
CameraStatus status_of(const CameraError& e);

struct CameraDemand {
  bool wanted = false;
  bool held = false;
  bool always = false;
  bool auto_signal = false;
  // held overrides the rest: wanted with always is active, but adding held makes it inactive.
  // Without wanted, neither always nor auto_signal has an effect.
  bool active() const { return wanted && !held && (always || auto_signal); }
  // First flag in the lowest byte.
  std::uint32_t pack() const;
  // Has to read the flags in the byte order that pack() writes, so a change to one needs the same
  // change to the other.
  static CameraDemand unpack(std::uint32_t v);
  bool operator==(const CameraDemand&) const = default;
};

using CameraFrameSink = std::function<void(FrameImage)>;
using CameraNoticeSink = std::function<void(CameraNotice)>;
using CameraList = std::variant<std::vector<CameraDevice>, CameraError>;

}  // namespace qev::media
