#pragma once
// The entry point of the bridge: peer connections, tracks, the device audio
// source and the RTP capabilities all come from a factory.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/observers.hpp"
#include "rtc_bridge/records.hpp"

namespace rtc_bridge {

class RtcRuntime;
class PeerConnection;
class AudioTrack;
class VideoTrack;
class AudioTrackSource;
class VideoTrackSource;
class AudioDeviceController;

namespace impl {
struct FactoryCore;
class AudioDeviceModule;
}  // namespace impl

// Options that only code can set (never a setting or an environment variable).
struct FactoryTestOptions {
  // Local addresses the ICE agent gathers on, e.g. "127.0.0.1"; TCP candidates
  // are switched off when any is given. Without them the agent skips loopback.
  std::vector<std::string> ice_local_addresses;
  // Makes the platform audio device in place of PulseAudio (tests of the proxy).
  std::function<std::shared_ptr<impl::AudioDeviceModule>()> platform_audio;
};

class PeerConnectionFactory {
 public:
  // Never null.
  static std::shared_ptr<PeerConnectionFactory> create();
  static std::shared_ptr<PeerConnectionFactory> create_for_tests(FactoryTestOptions options);
  ~PeerConnectionFactory();
  PeerConnectionFactory(const PeerConnectionFactory&) = delete;
  PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;

  // On failure the observer box has been dropped and the error is the
  // internal-error text "failed to initialize pc".
  Fallible<std::shared_ptr<PeerConnection>> create_peer_connection(
      const RtcConfiguration& configuration, std::unique_ptr<PeerConnectionObserver> observer);

  std::shared_ptr<VideoTrack> create_video_track(const std::string& label,
                                                 const std::shared_ptr<VideoTrackSource>& source);
  std::shared_ptr<AudioTrack> create_audio_track(const std::string& label,
                                                 const std::shared_ptr<AudioTrackSource>& source);
  // A track fed by the platform microphone (echo cancellation, gain control and
  // noise suppression on); null when there is none.
  std::shared_ptr<AudioTrack> create_device_audio_source(const std::string& label);
  std::shared_ptr<AudioDeviceController> audio_device_controller();
  // Codecs whose encoder, decoder, payloader and depayloader are installed.
  RtpCapabilities rtp_capabilities(MediaType kind) const;

  const std::shared_ptr<RtcRuntime>& runtime() const { return runtime_; }

 private:
  explicit PeerConnectionFactory(FactoryTestOptions options);

  std::shared_ptr<RtcRuntime> runtime_;
  std::shared_ptr<impl::FactoryCore> core_;
  std::shared_ptr<AudioDeviceController> controller_;
};

}  // namespace rtc_bridge
