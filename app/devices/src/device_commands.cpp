#include "qev/app/devices/device_commands.hpp"

#include "qev/media/audio_devices.hpp"

namespace qev::app::devices {

namespace {

// Decodes one UTF-8 code point at `i`; none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

}  // namespace

CommandOutcome validate_device_id(const std::optional<std::string>& id) {
  if (!id) return {};
  const std::string_view s = *id;
  const auto invalid = [] { return tavro::support::err(std::string(kInvalidDeviceId)); };
  if (s.empty() || s.size() > 4096) return invalid();
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = next_code_point(s, i);
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return invalid();
  }
  return {};
}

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
    port.recording_choice = id;
    if (recording && port.open_recording_microphone) port.open_recording_microphone(id);
  }
  return {};
}

CommandOutcome set_camera_mode(CallCamera* camera, forms::CameraMode mode,
                               const CameraModeHooks& hooks) {
  if (!camera) return tavro::support::err(std::string(kCameraServiceUnavailableText));
  if (mode != forms::CameraMode::Off && hooks.save) {
    if (auto saved = hooks.save(mode == forms::CameraMode::Always); !saved) return saved;
  }
  if (hooks.current) camera = hooks.current();
  if (!camera) return {};
  if (!camera->set_mode(mode)) return tavro::support::err(std::string(kCameraServiceEnded));
  if (hooks.publish) hooks.publish(*camera);
  if (hooks.start_rule) hooks.start_rule(*camera);
  return {};
}

}  // namespace qev::app::devices
