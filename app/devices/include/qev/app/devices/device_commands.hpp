#pragma once
// The device choices of the pages: the id rule, the audio choice during a
// call (queued to the call's audio worker, the settings untouched) and the
// camera mode of a running call.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qev/app/devices/call_camera.hpp"
#include "qev/forms/arg_enums.hpp"
#include "tavro/support/result.hpp"

namespace qev::app::devices {

inline constexpr std::string_view kInvalidDeviceId = "Die Gerätekennung ist ungültig.";
inline constexpr std::string_view kAudioUnsafe =
    "Mikrofon oder Audioausgabe konnte nicht sicher gestoppt werden. Bitte Qev beenden.";
inline constexpr std::string_view kNoAudioWorker = "Audiogeräte sind noch nicht verfügbar.";
inline constexpr std::string_view kAudioServiceEnded = "Der Audiodienst wurde beendet.";

using CommandOutcome = tavro::support::Result<void, std::string>;

// 1 to 4096 bytes of UTF-8 without C0 controls, DEL or C1 controls; none is fine.
CommandOutcome validate_device_id(const std::optional<std::string>& id);

enum class AudioKind : std::uint8_t { Input, Output };
// No id means the direction's system default; then the id rule.
tavro::support::Result<std::string, std::string> audio_choice_id(
    AudioKind kind, const std::optional<std::string>& id);

// What an audio choice touches in a running call (the caller holds the call
// service's lock throughout).
struct CallAudioPort {
  // Stops the recording's microphone capture; false when it did not end
  // cleanly in time. Unset when no recording runs.
  std::function<bool()> stop_recording_microphone;
  // Starts the recording's microphone again on the given choice.
  std::function<void(const std::string&)> open_recording_microphone;
  // The recording's current microphone choice.
  std::optional<std::string> recording_choice;
  // Unset when the call has no audio worker; false when the worker took nothing.
  std::function<bool(AudioKind, const std::string&)> queue_switch;
};

// The switch is checked and queued before the recording's microphone stops,
// so a refused switch never leaves a recording without the local voice.
CommandOutcome switch_call_audio(CallAudioPort& port, AudioKind kind, const std::string& id);

// `set_camera_mode` on a running call's camera (none: no call camera). `save`
// stores media.alwaysSendVideo for auto and always; `publish` shows the
// camera's state; `start_rule` may start the permission question.
struct CameraModeHooks {
  std::function<CommandOutcome(bool always_send)> save;
  std::function<void(const CallCamera&)> publish;
  std::function<void(CallCamera&)> start_rule;
  // The camera after the save (it may have gone meanwhile).
  std::function<CallCamera*()> current;
};
CommandOutcome set_camera_mode(CallCamera* camera, forms::CameraMode mode,
                               const CameraModeHooks& hooks);

}  // namespace qev::app::devices
