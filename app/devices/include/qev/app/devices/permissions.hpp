#pragma once
// The microphone and camera questions to the system. One question per device
// runs at a time: an answer with a state comes with the held lock, which the
// caller keeps until the answer is in the snapshot, so the next question of
// the same kind starts only after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/surface/app_state.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/media/camera_backend.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

// 0 test environment, 1 no answer on this system, 2 no camera.
enum class PermissionError : std::uint8_t { TestEnvironment = 0, Unavailable = 1, NoCamera = 2 };
std::string_view permission_error_text(PermissionError e);

inline constexpr std::string_view kPermissionsNotReady =
    "Die Gerätefreigaben sind noch nicht bereit.";
inline constexpr std::string_view kMicrophoneAccessText =
    "Qev braucht Mikrofon-Zugriff. Aktiviere ihn in den Windows-Einstellungen unter Datenschutz "
    "und "
    "Sicherheit > Mikrofon und versuch es erneut.";
inline constexpr std::string_view kMicrophoneSettingsFailed =
    "Die Mikrofon-Einstellungen konnten nicht geöffnet werden.";

using PermissionBackend =
    std::function<tavro::support::Result<forms::PermissionState, PermissionError>()>;

// The microphone: the test environment refuses; otherwise the consent probe
// (Linux keeps no consent store: granted unless a probe says otherwise).
PermissionBackend microphone_backend(bool devices_disabled,
                                     std::function<forms::PermissionState()> consent = {});
// The camera: a refused capture since the last question answers denied once;
// otherwise a listing: a camera grants, none is error 2, a failed listing error 1.
PermissionBackend camera_backend(
    bool devices_disabled, std::function<std::unique_ptr<media::CameraBackend>()> make_backend,
    std::function<bool()> take_denied = media::take_camera_denied);

class PermissionQuestions {
 public:
  explicit PermissionQuestions(PermissionBackend backend) : backend_(std::move(backend)) {}
  struct Held {
    forms::PermissionState state = forms::PermissionState::Unknown;
    std::shared_ptr<std::unique_lock<std::mutex>> lock;
  };
  // Waits its turn; an error comes with the lock already released.
  tavro::support::Result<Held, PermissionError> request();

 private:
  PermissionBackend backend_;
  std::mutex turn_;
};

// `request_permissions`: asks for the microphone; an answer goes into the
// snapshot (emitted) before the lock is released. Null or the error text.
tavro::support::Result<void, std::string> request_permissions(
    PermissionQuestions* questions, state::AppState& app,
    const std::function<void(const state::AppSnapshot&)>& emit);

// `system_access_status`: neither access is asked for here.
std::string system_access_status_json();

// A desktop's program for its sound settings, with its one argument.
struct SoundSettingsProgram {
  std::string program;
  std::string argument;
  bool operator==(const SoundSettingsProgram&) const = default;
};
// GNOME's, KDE's and PulseAudio's own, the desktop's (`XDG_CURRENT_DESKTOP`) first.
std::vector<SoundSettingsProgram> sound_settings_programs(std::string_view desktop);

// Opens the first of those programs that `find` finds installed (its full
// path) and `open` reports started; null or the fixed failure text when none
// starts.
tavro::support::Result<void, std::string> open_microphone_privacy_settings(
    std::string_view desktop,
    const std::function<std::optional<std::string>(const std::string&)>& find,
    const std::function<bool(const std::string& path, const std::string& argument)>& open);

}  // namespace qev::app::devices
