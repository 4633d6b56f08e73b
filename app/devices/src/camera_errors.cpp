/*
 * Turns camera results into error entries and device fields of the application snapshot. Error
 * entries are found by key, and the apply functions first remove what stands under their keys and
 * then append what holds now, so repeating a call with the same input does not pile up entries.
 * The two text functions supply the sentence for a status or a permission answer, and an empty
 * optional means there is nothing to report. The functions change the snapshot they are handed in
 * place and neither lock nor publish, which is left to the caller.
 */
#include "qev/app/devices/camera_errors.hpp"

#include <algorithm>

#include "qev/app/calls/conversions.hpp"

namespace qev::app::devices {

// Erases every entry with this key, not just the first, and tells whether at least one was there.
bool remove_errors(forms::ErrorBoard& errors, std::string_view key) {
  return std::erase_if(errors, [&](const forms::ErrorEntry& e) { return e.id == key; }) > 0;
}

void append_error(forms::ErrorBoard& errors, std::string_view key, forms::ErrorArea area,
                  std::string text) {
  errors.push_back(
      {std::string(key), forms::ErrorClass::Feature, area, std::move(text), std::nullopt});
}

// Keeps the first entry: if the key is already on the board, the new text is dropped and the
// result is false. replace_error does the opposite and lets the newest text win.
bool add_error_once(forms::ErrorBoard& errors, std::string_view key, forms::ErrorArea area,
                    std::string text) {
  if (std::any_of(errors.begin(), errors.end(),
                  [&](const forms::ErrorEntry& e) { return e.id == key; }))
    return false;
  append_error(errors, key, area, std::move(text));
  return true;
}

void replace_error(forms::ErrorBoard& errors, std::string_view key, forms::ErrorArea area,
                   std::string text) {
  // Removing before appending also moves the entry to the end of the board, so its position is not
  // kept.
  remove_errors(errors, key);
  append_error(errors, key, area, std::move(text));
}

std::optional<std::string> camera_failure_text(const media::CameraStatus& status) {
  using K = media::CameraStatusKind;
  switch (status.kind) {
    case K::NotFound:
      return std::string(kNoCameraText);
    case K::Denied:
      return std::string(kCameraAccessText);
    case K::InUse:
      return "Ein anderes Programm benutzt die Kamera.";
    case K::Disconnected:
      return "Die Kamera wurde getrennt.";
    case K::NoPicture:
      return "Die Kamera liefert kein Bild.";
    case K::Unsupported:
      return "Kameras werden auf diesem System noch nicht unterstützt.";
    case K::BackgroundFailed:
      return "Der Kamera-Hintergrund konnte nicht verarbeitet werden. Wähle Clean oder versuch es "
             "erneut.";
    case K::Failed:
      return "Die Kamera konnte nicht gestartet werden.";
    // These kinds are not failures. They are spelled out instead of covered by a default, so that
    // a compiler with switch warnings can point out a kind added later.
    case K::Off:
    case K::Starting:
    case K::Running:
    case K::Live:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> camera_permission_text(CameraPermissionAnswer answer) {
  switch (answer) {
    case CameraPermissionAnswer::Granted:
      return std::nullopt;
    case CameraPermissionAnswer::Unknown:
    case CameraPermissionAnswer::Denied:
      return std::string(kCameraAccessText);
    case CameraPermissionAnswer::NoAnswerTestEnvironment:
      return "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.";
    case CameraPermissionAnswer::NoAnswerUnavailable:
      return "Die Kamerafreigabe ist auf diesem System noch nicht verfügbar.";
    case CameraPermissionAnswer::NoAnswerNoCamera:
      return std::string(kNoCameraText);
  }
  return std::nullopt;
}

void apply_camera_status(state::AppSnapshot& s, const CameraStatusView& view) {
  s.media.camera_mode = view.mode;
  s.media.camera_gate = view.gate;
  s.media.camera_device = std::nullopt;
  // The device is named only while the gate is Sending. In the other gate states the field stays
  // empty from the reset above, even if a camera is running.
  if (view.gate == forms::CameraGateState::Sending && view.running_device)
    s.media.camera_device =
        forms::DeviceEntry{view.running_device->id, view.running_device->label, true};
  remove_errors(s.errors, kCameraBackgroundKey);
  remove_errors(s.errors, kCameraPathKey);
  // A permission entry outlives status updates while the camera is active, because the view
  // carries no permission answer to rebuild it from. Once the camera is inactive the entry has no
  // subject and goes.
  if (!view.active) remove_errors(s.errors, kCameraPermissionKey);
  if (view.failure_text)
    append_error(s.errors, kCameraPathKey, forms::ErrorArea::Camera, *view.failure_text);
  if (view.active && view.background_unavailable)
    append_error(s.errors, kCameraBackgroundKey, forms::ErrorArea::Camera,
                 std::string(kCameraBackgroundText));
}

void apply_camera_list(state::AppSnapshot& s, const media::CameraList& listing) {
  remove_errors(s.errors, kCameraDevicesKey);
  if (const auto* cameras = std::get_if<std::vector<media::CameraDevice>>(&listing)) {
    s.devices.cameras = calls::camera_list_entries(*cameras);
    return;
  }
  // A failed listing also empties the known cameras, so no stale device can be picked, and
  // restore_target finds nothing until a later listing succeeds.
  s.devices.cameras.clear();
  append_error(s.errors, kCameraDevicesKey, forms::ErrorArea::Camera, std::string(kCameraListText));
}

void apply_camera_selection_error(state::AppSnapshot& s, const std::optional<std::string>& text) {
  remove_errors(s.errors, kCameraSelectionKey);
  if (text) append_error(s.errors, kCameraSelectionKey, forms::ErrorArea::Camera, *text);
}

// Records the permission and refreshes its error entry separately. For example, with Denied
// recorded, an active camera and the answer NoAnswerNoCamera, the permission stays Denied while
// the entry is replaced by the given text. With an inactive camera the old entry is removed and
// none is added.
void apply_camera_permission_error(state::AppSnapshot& s, CameraPermissionAnswer answer,
                                   bool camera_active, const std::optional<std::string>& text) {
  switch (answer) {
    case CameraPermissionAnswer::Granted:
      s.devices.permissions.camera = forms::PermissionState::Granted;
      break;
    case CameraPermissionAnswer::Unknown:
      s.devices.permissions.camera = forms::PermissionState::Unknown;
      break;
    case CameraPermissionAnswer::Denied:
      s.devices.permissions.camera = forms::PermissionState::Denied;
      break;
    default:
      break;  // no answer leaves the recorded permission
  }
  remove_errors(s.errors, kCameraPermissionKey);
  if (camera_active && text)
    append_error(s.errors, kCameraPermissionKey, forms::ErrorArea::Camera, *text);
}

}  // namespace qev::app::devices
