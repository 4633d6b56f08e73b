#pragma once
// The steps of applying a settings patch to the running call's camera: the
// checks before anything changes, the texts of a failed camera switch, the
// guards that tell a switch overtaken by a newer one, and the give-up after
// a failed restore.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qev/app/devices/call_camera.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/core/settings.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kEndShareFirst = "Beende zuerst die Bildschirmfreigabe.";
inline constexpr std::string_view kCameraSwitchFailed =
    "Die Kamera konnte nicht gewechselt werden.";

// A curtain change during a share is refused; refused members answer
// "Ungültige Einstellungen: " with "key: reason" joined by ", ". On success the
// patched copy of the snapshot's settings.
tavro::support::Result<core::Settings, std::string> check_camera_patch(const state::AppSnapshot& s,
                                                                       const nlohmann::json& patch);

bool patch_has_camera_key(const nlohmann::json& patch);

// A call runs, the snapshot is in the call, `me.id` is `expected` byte for
// byte and the pill shows its full form.
bool expected_call_matches(bool call_runs, const state::AppSnapshot& s, std::string_view expected);

// The user's text of a failed switch; none (a dropped answer) is the
// cancelled selection.
std::string camera_switch_failure_text(const std::optional<media::CameraError>& failure);

// The saved style must not be undone by an older application.
void drop_background_style(nlohmann::json& patch);

// Style index of the call camera for a saved background style.
std::uint32_t style_index(core::CameraBackgroundStyle style);

// The saved media settings applied to the call camera (style, always flag,
// the mode when it is not off).
void apply_saved_media(CallCamera& camera, const core::MediaSettings& media);

// Where a failed switch goes back to: the saved camera while it is listed and
// available, else the default camera.
std::optional<std::string> restore_target(const state::AppSnapshot& s);

// The restore failed too: the camera goes off for good and says so.
void give_up_call_camera(state::AppState& app, CallCamera* camera,
                         const std::function<void(const state::AppSnapshot&)>& emit);

}  // namespace qev::app::devices
