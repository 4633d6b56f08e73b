#pragma once
// The backend's `RtcFactory` over the native bridge. One per media engine; the
// engine reaches it through the interface, the application also through the
// operations below it.
//
// The backend as a whole: peer connections with offer and answer and the four data channels, this
// factory, local audio sources, transceivers and sender encodings, camera and screen sources,
// statistics, remote media taps, the ownership of the platform audio device and its audio reading,
// and the capture route (the platform microphone's track, its fresh reading and the received-audio
// sink of the connection it came from).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qev/rtc/peer.hpp"
#include "qev/rtc_native/audio.hpp"
#include "rtc_bridge/factory.hpp"

namespace qev::rtc::native {

namespace impl {
struct FactoryState;
}

// Options only code can set (never a setting or environment variable).
struct NativeFactoryTestOptions {
  // Local addresses the ICE agent gathers on (e.g. "127.0.0.1" for two peers
  // in one process); TCP candidates go off when any is given.
  std::vector<std::string> ice_local_addresses;
  // Makes the platform audio device in place of PulseAudio.
  decltype(rtc_bridge::FactoryTestOptions::platform_audio) platform_audio = nullptr;
};

class NativeRtcFactory final : public RtcFactory {
 public:
  // Tasks of its sources and connections run on `executor`.
  static std::shared_ptr<NativeRtcFactory> create(boost::asio::any_io_executor executor);
  static std::shared_ptr<NativeRtcFactory> create_for_tests(boost::asio::any_io_executor executor,
                                                            NativeFactoryTestOptions options);

  RtcResult<std::unique_ptr<RtcPeer>> create_peer_connection(const IceConfig& config, RtcEventSink events) override;
  RtcResult<AudioTrackPair> create_audio_track(std::string_view label) override;
  RtcResult<CameraPair> create_camera_source(std::string_view label, std::uint32_t width,
                                             std::uint32_t height) override;
  RtcResult<ScreenPair> create_screen_source(std::string_view label, std::uint32_t width,
                                             std::uint32_t height) override;
  RtcResult<std::shared_ptr<LocalTrack>> create_idle_video_track(std::string_view label, std::uint32_t width,
                                                                 std::uint32_t height) override;
  std::vector<CodecCapability> sender_capabilities(MediaKind kind) const override;
  // The connections made and not yet closed (closed ones are released at
  // once): what the budget of new connections counts.
  std::uint64_t kept_connection_count() const override;
  bool platform_audio_owned() const override;
  std::optional<AudioReading> audio_reading() const override;
  std::optional<std::pair<AudioReading, AudioEpoch>> audio_reading_with_epoch() const override;
  std::optional<AudioWatch> audio_watch() const override;
  // The platform microphone's track, the statistics of the connection that
  // carries the call's audio and that connection's received-audio sink.
  std::optional<CaptureRoute> capture_route() const override;

  // The device layer, for choosing devices (the platform audio owner does the rest).
  std::shared_ptr<rtc_bridge::AudioDeviceController> audio_device_controller() const;

  // The call's microphone track: the real-device gate first, then a track the
  // platform microphone feeds.
  RtcResult<AudioTrackPair> create_device_audio_source(std::string_view label);
  // The placeholder track of a kind at `index`, made with every lower index on
  // first request and shared by every connection of this factory.
  std::shared_ptr<NativeLocalTrack> placeholder_track(bool video, std::uint64_t index);

  // Taken from a process-wide counter starting at 0.
  std::uint64_t id() const;
  const std::shared_ptr<impl::FactoryState>& state() const { return state_; }

 private:
  explicit NativeRtcFactory(std::shared_ptr<impl::FactoryState> state) : state_(std::move(state)) {}
  std::shared_ptr<impl::FactoryState> state_;
};

}  // namespace qev::rtc::native
