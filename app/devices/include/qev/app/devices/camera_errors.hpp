#pragma once
// The camera's entries in the snapshot's error list and the camera fields of
// the media and devices sections. Every operation works on a snapshot the
// caller holds (inside `AppState::update`), so one publication is one change.
#include <optional>
#include <string>
#include <string_view>

#include "qev/app/surface/app_state.hpp"
#include "qev/forms/snapshot_sections.hpp"
#include "qev/media/camera.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kCameraPathKey = "camera:path";
inline constexpr std::string_view kCameraBackgroundKey = "camera:background";
inline constexpr std::string_view kCameraPermissionKey = "camera:permission";
inline constexpr std::string_view kCameraSelectionKey = "camera:selection";
inline constexpr std::string_view kCameraDevicesKey = "camera:devices";

inline constexpr std::string_view kCameraAccessText =
    "Qev braucht Kamera-Zugriff. Aktiviere unter Einstellungen → Datenschutz und Sicherheit → "
    "Kamera den Zugriff für Desktop-Apps und versuch es erneut.";
inline constexpr std::string_view kNoCameraText = "Keine Kamera gefunden.";
inline constexpr std::string_view kCameraBackgroundText =
    "Der Kamera-Hintergrund ist nicht verfügbar, darum wird kein Bild gesendet. Wähle Clean oder "
    "versuch es erneut.";
inline constexpr std::string_view kCameraListText = "Die Kameraliste konnte nicht geladen werden.";
inline constexpr std::string_view kCameraRestoreText =
    "Die vorherige Kamera konnte nicht wiederhergestellt werden. Starte das Gespräch neu.";

// Removes every entry with `key`, keeping the order of the others; true when
// one went.
bool remove_errors(forms::ErrorBoard& errors, std::string_view key);
// Appends a device entry (class feature, no peer) only when none with `key` exists.
bool add_error_once(forms::ErrorBoard& errors, std::string_view key, forms::ErrorArea area,
                    std::string text);
// Removes every entry with `key`, then appends one.
void replace_error(forms::ErrorBoard& errors, std::string_view key, forms::ErrorArea area,
                   std::string text);
// Appends without looking at the others.
void append_error(forms::ErrorBoard& errors, std::string_view key, forms::ErrorArea area,
                  std::string text);

// The user's text of a failed camera status; none for stopped, starting and running.
std::optional<std::string> camera_failure_text(const media::CameraStatus& status);

// The answer of a camera permission question. The three "no answer" kinds:
// the isolated test environment, no permission service on this system, no camera.
enum class CameraPermissionAnswer : std::uint8_t {
  Granted,
  Unknown,
  Denied,
  NoAnswerTestEnvironment,
  NoAnswerUnavailable,
  NoAnswerNoCamera
};
std::optional<std::string> camera_permission_text(CameraPermissionAnswer answer);

// What a camera status publication writes.
struct CameraStatusView {
  forms::CameraMode mode = forms::CameraMode::Off;
  forms::CameraGateState gate = forms::CameraGateState::Off;
  bool active = false;
  std::optional<std::string> failure_text;
  std::optional<media::CameraDevice> running_device;  // taken only while sending
  bool background_unavailable = false;
};
void apply_camera_status(state::AppSnapshot& s, const CameraStatusView& view);
// A failure empties the list and adds the list entry; a list replaces it.
void apply_camera_list(state::AppSnapshot& s, const media::CameraList& listing);
void apply_camera_selection_error(state::AppSnapshot& s, const std::optional<std::string>& text);
void apply_camera_permission_error(state::AppSnapshot& s, CameraPermissionAnswer answer,
                                   bool camera_active, const std::optional<std::string>& text);

}  // namespace qev::app::devices
