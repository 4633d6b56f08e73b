/*
 * Answers whether the microphone and camera may be used, and opens the desktop's sound settings. A
 * backend is a closure that returns a permission state or an error. PermissionQuestions asks it
 * one question at a time and hands the lock out together with the answer, so request_permissions
 * can store and emit the state before the next question begins.
 */
#include "qev/app/devices/permissions.hpp"

#include <exception>
#include <utility>

namespace qev::app::devices {

std::string_view permission_error_text(PermissionError e) {
  switch (e) {
    case PermissionError::TestEnvironment:
      return "Gerätefreigaben sind in der isolierten Testumgebung gesperrt.";
    case PermissionError::Unavailable:
      return "Die Mikrofonfreigabe ist auf diesem System noch nicht verfügbar.";
    case PermissionError::NoCamera:
      return "Keine Kamera gefunden.";
  }
  // Reached for a value outside the enumerators; the switch has no default branch, so the function
  // still needs a return here.
  return "Die Mikrofonfreigabe ist auf diesem System noch nicht verfügbar.";
}

// Without a consent function the microphone counts as granted. The test environment wins over
// both.
PermissionBackend microphone_backend(bool devices_disabled,
                                     std::function<forms::PermissionState()> consent) {
  return [devices_disabled, consent = std::move(consent)]()
             -> tavro::support::Result<forms::PermissionState, PermissionError> {
    if (devices_disabled) return tavro::support::err(PermissionError::TestEnvironment);
    return consent ? consent() : forms::PermissionState::Granted;
  };
}

// The checks run from cheap to costly: a disabled environment and a recorded denial answer without
// opening a backend. After that, a backend that cannot be made or listed is Unavailable, an empty
// list is NoCamera, and a single listed camera is enough for Granted.
PermissionBackend camera_backend(
    bool devices_disabled, std::function<std::unique_ptr<media::CameraBackend>()> make_backend,
    std::function<bool()> take_denied) {
  return [devices_disabled, make_backend = std::move(make_backend),
          take_denied = std::move(
              take_denied)]() -> tavro::support::Result<forms::PermissionState, PermissionError> {
    if (devices_disabled) return tavro::support::err(PermissionError::TestEnvironment);
    if (take_denied && take_denied()) return forms::PermissionState::Denied;
    std::unique_ptr<media::CameraBackend> backend;
    try {
      backend = make_backend ? make_backend() : nullptr;
    } catch (const std::exception&) {
      backend.reset();
    }
    if (!backend) return tavro::support::err(PermissionError::Unavailable);
    auto listed = backend->list_cameras();
    if (!listed) return tavro::support::err(PermissionError::Unavailable);
    if (listed->empty()) return tavro::support::err(PermissionError::NoCamera);
    return forms::PermissionState::Granted;
  };
}

tavro::support::Result<PermissionQuestions::Held, PermissionError> PermissionQuestions::request() {
  // The lock sits behind a shared pointer so that it can leave this function inside Held. A
  // std::mutex must be unlocked by the thread that locked it, so the last copy has to be dropped
  // on the thread that asked.
  auto lock = std::make_shared<std::unique_lock<std::mutex>>(turn_);
  tavro::support::Result<forms::PermissionState, PermissionError> answer =
      tavro::support::err(PermissionError::Unavailable);
  try {
    answer = backend_();
  } catch (const std::exception&) {
    // A failing backend counts as no answer; the lock goes with this frame.
  }
  if (!answer) return tavro::support::err(answer.error());
  return Held{*answer, std::move(lock)};
}

tavro::support::Result<void, std::string> request_permissions(
    PermissionQuestions* questions, state::AppState& app,
    const std::function<void(const state::AppSnapshot&)>& emit) {
  if (!questions) return tavro::support::err(std::string(kPermissionsNotReady));
  auto answer = questions->request();
  // An error leaves the stored permission state as it was.
  if (!answer) return tavro::support::err(std::string(permission_error_text(answer.error())));
  const auto state = answer->state;
  // A denial is stored and emitted too, before it is returned as an error below.
  auto copy = app.update([&](state::AppSnapshot& s) { s.devices.permissions.microphone = state; });
  if (emit) emit(copy);
  // Let go only now: a release before the update would let a second question store its answer
  // first and then be overwritten by this older one.
  answer->lock.reset();
  if (state != forms::PermissionState::Granted)
    return tavro::support::err(std::string(kMicrophoneAccessText));
  return {};
}

std::string system_access_status_json() {
  return R"({"screen":"unknown","accessibility":"unknown"})";
}

// The order is the order of attempts. A desktop string containing "KDE", in capitals, swaps the
// first two, giving systemsettings, gnome-control-center, pavucontrol; the last stays the
// fallback.
std::vector<SoundSettingsProgram> sound_settings_programs(std::string_view desktop) {
  // pavucontrol's fourth tab lists the input devices.
  std::vector<SoundSettingsProgram> out{{"gnome-control-center", "sound"},
                                        {"systemsettings", "kcm_pulseaudio"},
                                        {"pavucontrol", "--tab=4"}};
  if (desktop.find("KDE") != std::string_view::npos) std::swap(out[0], out[1]);
  return out;
}

tavro::support::Result<void, std::string> open_microphone_privacy_settings(
    std::string_view desktop,
    const std::function<std::optional<std::string>(const std::string&)>& find,
    const std::function<bool(const std::string& path, const std::string& argument)>& open) {
  for (const auto& candidate : sound_settings_programs(desktop)) {
    const auto path = find(candidate.program);
    // A program that is found but does not open is passed over like a missing one, and the first
    // that opens ends the search.
    if (path && open(*path, candidate.argument)) return {};
  }
  return tavro::support::err(std::string(kMicrophoneSettingsFailed));
}

}  // namespace qev::app::devices
