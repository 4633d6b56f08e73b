/*
 * Checks device ids and carries out switches of a call's microphone, speaker or camera mode. Every
 * step reports through a Result with a fixed text. The hooks on the port and in the camera
 * arguments are optional and are tested before use.
 */
#include "qev/app/devices/device_commands.hpp"

#include "qev/core/device.hpp"
#include "qev/media/audio_devices.hpp"

namespace qev::app::devices {

CommandOutcome validate_device_id(const std::optional<std::string>& id) {
  if (!id || core::is_device_id(*id)) return {};
  return tavro::support::err(std::string(kInvalidDeviceId));
}

// No id means the system default of that kind, which then passes the same check as a chosen id.
tavro::support::Result<std::string, std::string> audio_choice_id(
    AudioKind kind, const std::optional<std::string>& id) {
  std::string chosen =
      id ? *id
         : std::string(kind == AudioKind::Input ? media::kAudioInputSystemDefault
                                                : media::kAudioOutputSystemDefault);
  if (auto ok = validate_device_id(chosen); !ok) return tavro::support::err(ok.error());
  return chosen;
}

CommandOutcome switch_call_audio(CallAudioPort& port, AudioKind kind, const std::string& id) {
  if (!port.queue_switch) return tavro::support::err(std::string(kNoAudioWorker));
  // A recording gives up its microphone before the switch is queued. If it cannot, the switch is
  // refused and nothing has changed yet.
  const bool recording = kind == AudioKind::Input && port.stop_recording_microphone;
  if (recording && !port.stop_recording_microphone())
    return tavro::support::err(std::string(kAudioUnsafe));
  if (!port.queue_switch(kind, id)) {
    // The choice is unchanged: the recording keeps its microphone.
    if (recording && port.open_recording_microphone && port.recording_choice)
      port.open_recording_microphone(*port.recording_choice);
    return tavro::support::err(std::string(kAudioServiceEnded));
  }
  if (kind == AudioKind::Input) {
    // Updated after the queue has accepted the switch, because the failure branch above reopens
    // the recording with the old choice.
    port.recording_choice = id;
    if (recording && port.open_recording_microphone) port.open_recording_microphone(id);
  }
  return {};
}

CommandOutcome set_camera_mode(CallCamera* camera, forms::CameraMode mode,
                               const CameraModeHooks& hooks) {
  if (!camera) return tavro::support::err(std::string(kCameraServiceUnavailableText));
  // Off is never saved; Always saves true and the remaining mode false. A failed save returns
  // before the camera is touched.
  if (mode != forms::CameraMode::Off && hooks.save) {
    if (auto saved = hooks.save(mode == forms::CameraMode::Always); !saved) return saved;
  }
  // The camera may have changed during the save, so it is looked up again. None at this point
  // counts as success.
  if (hooks.current) camera = hooks.current();
  if (!camera) return {};
  if (!camera->set_mode(mode)) return tavro::support::err(std::string(kCameraServiceEnded));
  if (hooks.publish) hooks.publish(*camera);
  if (hooks.start_rule) hooks.start_rule(*camera);
  return {};
}

}  // namespace qev::app::devices
