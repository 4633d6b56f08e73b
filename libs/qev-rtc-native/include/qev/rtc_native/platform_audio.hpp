#pragma once
// Ownership of the platform audio device of one factory. While an owner
// lives, microphone capture and speaker playout run on the platform device
// (PulseAudio) and the factory's audio reading takes statistics. Dropping the
// owner stops both directions and gives the device back; a direction that
// does not stop keeps the device held for good (quarantined), so every later
// acquisition on that factory is refused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qev/rtc/peer.hpp"

namespace rtc_bridge {
class AudioDeviceController;
}

namespace qev::rtc::native {

class NativeRtcFactory;
namespace impl {
struct FactoryState;
}

inline constexpr char kPlatformAudioTarget[] = "qev_rtc_libwebrtc::platform_audio";

enum class AudioDirection : std::uint8_t { Recording = 0, Playout = 1 };

// Shared with the caller, which reads whether playout runs.
struct PlatformAudioStatus {
  std::atomic<bool> playout_running{false};
};

class PlatformAudio {
 public:
  // Refusals (InvalidState): "platform audio is already owned", "audio could
  // not stop before acquisition", "platform audio unavailable"; or the
  // real-device gate's refusal.
  static RtcResult<std::unique_ptr<PlatformAudio>> acquire(const NativeRtcFactory& factory,
                                                           std::shared_ptr<PlatformAudioStatus> status);
  ~PlatformAudio();
  PlatformAudio(const PlatformAudio&) = delete;
  PlatformAudio& operator=(const PlatformAudio&) = delete;

  // True when the direction is enabled and initialised; on failure the
  // direction is stopped and disabled again where the stop succeeded.
  bool enable_direction(bool playout);
  // True when the direction started; otherwise as above.
  bool start_direction(bool playout);
  // Stops one direction and turns it off when the stop succeeded; the device
  // stays held.
  bool stop_direction(bool playout);
  // The number of devices of a direction (0 when the platform reports fewer)
  // and the choice of one by its index.
  std::uint16_t device_count(AudioDirection direction);
  bool set_device(AudioDirection direction, std::uint16_t index);
  // How many holders the factory's platform device has; 0 when it is free.
  static std::int32_t holders(const NativeRtcFactory& factory);
  // Names or identifiers of the devices first .. end - 1 of a direction.
  std::vector<std::string> device_names(AudioDirection direction, std::uint16_t first, std::uint16_t end) {
    return device_texts(direction, first, end, false);
  }
  std::vector<std::string> device_ids(AudioDirection direction, std::uint16_t first, std::uint16_t end) {
    return device_texts(direction, first, end, true);
  }

 private:
  PlatformAudio(std::shared_ptr<impl::FactoryState> factory, std::shared_ptr<PlatformAudioStatus> status);
  rtc_bridge::AudioDeviceController& device();
  std::vector<std::string> device_texts(AudioDirection direction, std::uint16_t first, std::uint16_t end, bool ids);

  std::shared_ptr<impl::FactoryState> factory_;
  std::shared_ptr<PlatformAudioStatus> status_;
};

}  // namespace qev::rtc::native
