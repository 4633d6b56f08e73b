/*
 * Answers both gate questions by asking the media and audio libraries, and turns their results
 * into a locked text or a bool.
 */
#include "qev/clipboard/test_gate.hpp"

#include "gofa/audio/microphone.hpp"
#include "qev/media/device_gate.hpp"

namespace qev::clipboard {

std::optional<std::string_view> test_environment_locked() {
  if (media::real_devices_disabled(media::process_env())) return kSystemActionsLocked;
  return std::nullopt;
}

bool system_effects_allowed() {
  return gofa::audio::hermetic_hardware_gate() == gofa::audio::HardwareGate::Allowed;
}

}  // namespace qev::clipboard
