#pragma once
// The platform audio backend of a call's audio routes: takes the factory's
// platform device on first use, offers the per-direction steps of a switch
// and gives the device back on release.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qev/media/audio_endpoints.hpp"
#include "qev/rtc_native/platform_audio.hpp"

namespace qev::rtc::native {
class NativeRtcFactory;
}

namespace qev::app::devices {

inline constexpr char kNativeAudioTarget[] = "qev_app::surface::engine_bridge::audio::native";

// Input is the recording side, Output the playout side.
enum class AudioDirection : std::uint8_t { Input = 0, Output = 1 };

class AudioRouteBackend {
 public:
  virtual ~AudioRouteBackend() = default;
  // Per platform index the endpoint id, or the empty text when not exactly
  // one endpoint of the directory carries it; none when nothing can be listed.
  virtual std::optional<std::vector<std::string>> device_ids(AudioDirection direction) = 0;
  virtual bool set_device(AudioDirection direction, std::uint16_t index) = 0;
  virtual bool init(AudioDirection direction) = 0;
  virtual bool start(AudioDirection direction) = 0;
  virtual bool stop(AudioDirection direction) = 0;
  // True when nobody holds the platform device afterwards.
  virtual bool release() = 0;
};

class NativeAudioBackend final : public AudioRouteBackend {
 public:
  NativeAudioBackend(std::shared_ptr<const rtc::native::NativeRtcFactory> factory,
                     std::shared_ptr<rtc::native::PlatformAudioStatus> playout,
                     std::shared_ptr<media::AudioEndpointService> directory);

  std::optional<std::vector<std::string>> device_ids(AudioDirection direction) override;
  bool set_device(AudioDirection direction, std::uint16_t index) override;
  bool init(AudioDirection direction) override;
  bool start(AudioDirection direction) override;
  bool stop(AudioDirection direction) override;
  bool release() override;
  bool holds_platform() const;

 private:
  std::shared_ptr<rtc::native::PlatformAudio> acquire();
  bool free() const;

  std::shared_ptr<const rtc::native::NativeRtcFactory> factory_;
  std::shared_ptr<rtc::native::PlatformAudioStatus> playout_;
  std::shared_ptr<media::AudioEndpointService> directory_;
  mutable std::mutex mu_;
  std::shared_ptr<rtc::native::PlatformAudio> platform_;
};

}  // namespace qev::app::devices
