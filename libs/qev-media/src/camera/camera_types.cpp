// Names and mappings of the camera's errors and statuses.
#include "qev/media/camera.hpp"

namespace qev::media {

std::string text(const CameraError& e) {
  switch (e.kind) {
    case CameraErrorKind::Denied:
      return "camera access denied";
    case CameraErrorKind::NotFound:
      return "camera not found";
    case CameraErrorKind::InUse:
      return "camera in use";
    case CameraErrorKind::NoMode:
      return "camera offers no usable mode";
    case CameraErrorKind::Background:
      return "camera background failed";
    case CameraErrorKind::Other:
      return e.detail;
  }
  return e.detail;
}

bool CameraStatus::retryable() const {
  switch (kind) {
    case CameraStatusKind::NotFound:
    case CameraStatusKind::InUse:
    case CameraStatusKind::Disconnected:
    case CameraStatusKind::NoPicture:
    case CameraStatusKind::Failed:
      return true;
    default:
      return false;
  }
}

std::string text(const CameraStatus& s) {
  switch (s.kind) {
    case CameraStatusKind::NotFound:
      return "not found";
    case CameraStatusKind::Denied:
      return "denied";
    case CameraStatusKind::InUse:
      return "in use";
    case CameraStatusKind::Disconnected:
      return "disconnected";
    case CameraStatusKind::NoPicture:
      return "no picture";
    case CameraStatusKind::Unsupported:
      return "unsupported";
    case CameraStatusKind::BackgroundFailed:
      return "background failed";
    case CameraStatusKind::Failed:
      return "failed: " + s.detail;
    case CameraStatusKind::Off:
      return "off";
    case CameraStatusKind::Starting:
      return "starting";
    case CameraStatusKind::Running:
      return "running";
    case CameraStatusKind::Live:
      return "live " + std::to_string(s.width) + "x" + std::to_string(s.height);
  }
  return {};
}

CameraStatus status_of(const CameraError& e) {
  switch (e.kind) {
    case CameraErrorKind::Denied:
      return CameraStatus::of(CameraStatusKind::Denied);
    case CameraErrorKind::NotFound:
      return CameraStatus::of(CameraStatusKind::NotFound);
    case CameraErrorKind::InUse:
      return CameraStatus::of(CameraStatusKind::InUse);
    case CameraErrorKind::NoMode:
      return CameraStatus::of(CameraStatusKind::Unsupported);
    case CameraErrorKind::Background:
      return CameraStatus::of(CameraStatusKind::BackgroundFailed);
    case CameraErrorKind::Other:
      return CameraStatus{CameraStatusKind::Failed, e.detail, 0, 0};
  }
  return CameraStatus::of(CameraStatusKind::Failed);
}

std::uint32_t CameraDemand::pack() const {
  return std::uint32_t(wanted) | std::uint32_t(held) << 8 | std::uint32_t(always) << 16 |
         std::uint32_t(auto_signal) << 24;
}

CameraDemand CameraDemand::unpack(std::uint32_t v) {
  return CameraDemand{(v & 0xff) != 0, (v >> 8 & 0xff) != 0, (v >> 16 & 0xff) != 0,
                      (v >> 24 & 0xff) != 0};
}

}  // namespace qev::media
