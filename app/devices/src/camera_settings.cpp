/*
 * Holds the rules for changing camera settings during a call: checking a patch, deciding whether a
 * request still belongs to the call it was made for, wording failures and falling back to the
 * saved camera. Most functions only read a snapshot or a patch, while give_up_call_camera changes
 * the camera and publishes.
 */
#include "qev/app/devices/camera_settings.hpp"

namespace qev::app::devices {

// Applies the patch to a copy, so the snapshot's settings stay as they are whatever the result. A
// patch containing curtain is refused unless the share is Idle. Several issues are joined into one
// sentence, separated by commas.
tavro::support::Result<core::Settings, std::string> check_camera_patch(
    const state::AppSnapshot& s, const nlohmann::json& patch) {
  if (patch.is_object() && patch.contains("curtain") && s.share.state != forms::ShareState::Idle)
    return tavro::support::err(std::string(kEndShareFirst));
  core::Settings copy = s.settings;
  core::SettingsIssues issues;
  copy.apply_patch(patch, issues);
  if (!issues.empty()) {
    std::string text = "Ungültige Einstellungen: ";
    for (std::size_t i = 0; i < issues.size(); ++i) {
      if (i) text += ", ";
      text += issues[i].display();
    }
    return tavro::support::err(std::move(text));
  }
  return copy;
}

bool patch_has_camera_key(const nlohmann::json& patch) {
  if (!patch.is_object()) return false;
  const auto it = patch.find("devices");
  return it != patch.end() && it->is_object() && it->contains("camera");
}

// All four conditions must hold: an engine is running, the join state is InCall, the own id equals
// the expected one and the pill surface is Full.
bool expected_call_matches(bool call_runs, const state::AppSnapshot& s, std::string_view expected) {
  return call_runs && s.join.state == forms::JoinState::InCall && s.me.id == expected &&
         s.share.surface_policy.pill == forms::PillSurface::Full;
}

std::string camera_switch_failure_text(const std::optional<media::CameraError>& failure) {
  if (!failure) return std::string(kCameraSwitchFailed);
  switch (failure->kind) {
    case media::CameraErrorKind::Denied:
      return "Kein Zugriff auf die Kamera. Prüfe die Systemeinstellungen.";
    case media::CameraErrorKind::NotFound:
      return "Die ausgewählte Kamera ist nicht mehr verfügbar.";
    case media::CameraErrorKind::InUse:
      return "Ein anderes Programm benutzt die Kamera.";
    case media::CameraErrorKind::NoMode:
      return "Kameras werden auf diesem System noch nicht unterstützt.";
    default:
      return std::string(kCameraSwitchFailed);
  }
}

// Lets a caller save the rest of a patch without overwriting a background style chosen in the
// meantime. Other media keys stay.
void drop_background_style(nlohmann::json& patch) {
  if (!patch.is_object()) return;
  const auto it = patch.find("media");
  if (it != patch.end() && it->is_object()) it->erase("cameraBackgroundStyle");
}

std::uint32_t style_index(core::CameraBackgroundStyle style) {
  return static_cast<std::uint32_t>(style);
}

void apply_saved_media(CallCamera& camera, const core::MediaSettings& media) {
  camera.set_style(style_index(media.camera_background_style));
  camera.take_always(media.always_send_video);
}

// Gives the saved camera only if it is in the current list and available; otherwise the result is
// empty.
std::optional<std::string> restore_target(const state::AppSnapshot& s) {
  const auto& saved = s.settings.devices.camera;
  if (!saved) return std::nullopt;
  for (const auto& c : s.devices.cameras)
    if (c.id == *saved && c.available) return saved;
  return std::nullopt;
}

// The camera is switched off and shut down before its error is published, so the published status
// is the one after shutdown. Without a camera only the restore text is set.
void give_up_call_camera(state::AppState& app, CallCamera* camera,
                         const std::function<void(const state::AppSnapshot&)>& emit) {
  if (camera) {
    camera->set_mode(forms::CameraMode::Off);
    camera->shutdown();
    publish_camera_error(app, *camera, emit);
  }
  auto copy = app.update([](state::AppSnapshot& s) {
    apply_camera_selection_error(s, std::string(kCameraRestoreText));
  });
  if (emit) emit(copy);
}

}  // namespace qev::app::devices
