#pragma once
// The engine-facing interfaces of the media stack: `RtcPeer`, one peer
// connection, and `RtcFactory`, which makes connections and local tracks.
// Asynchronous operations complete when the stack answers; abandoning one
// (e.g. through a time-out race) discards its later result.
#include <array>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/rtc/audio_epoch.hpp"
#include "qev/rtc/capture_route.hpp"
#include "qev/rtc/error.hpp"
#include "qev/rtc/events.hpp"
#include "qev/rtc/ice_config.hpp"
#include "qev/rtc/media.hpp"
#include "qev/rtc/remote_media.hpp"
#include "qev/rtc/statistics.hpp"
#include "qev/rtc/types.hpp"
#include "qev/rtc/video.hpp"
#include "tavro/support/result.hpp"

namespace qev::rtc {

template <class T>
using RtcResult = tavro::support::Result<T, RtcError>;
template <class T>
using RtcTask = boost::asio::awaitable<RtcResult<T>>;

class RtcPeer {
 public:
  virtual ~RtcPeer() = default;

  // Negotiation. The created descriptions are already applied locally.
  virtual RtcTask<RtcSessionDescription> create_offer(bool ice_restart) = 0;
  virtual RtcTask<RtcSessionDescription> create_answer() = 0;
  virtual RtcTask<void> set_remote_description(RtcSessionDescription description) = 0;
  virtual RtcTask<void> rollback() = 0;
  virtual RtcTask<void> add_ice_candidate(RtcIceCandidate candidate) = 0;
  virtual RtcResult<void> restart_ice() = 0;
  virtual RtcResult<void> set_configuration(const IceConfig& config) = 0;

  // Read from the stack at the moment of the call; a closed connection
  // answers Closed to the first three.
  virtual SignalingState signaling_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  virtual PeerConnectionState connection_state() const = 0;
  virtual IceGatheringState ice_gathering_state() const = 0;

  // The four data channels of the protocol.
  virtual RtcResult<void> open_channel(ChannelKind kind) = 0;
  // Closed for a channel never opened.
  virtual DataChannelState channel_state(ChannelKind kind) const = 0;
  virtual RtcResult<std::uint64_t> buffered_amount(ChannelKind kind) const = 0;
  virtual RtcResult<void> set_low_water(ChannelKind kind, std::uint64_t threshold) = 0;
  virtual tavro::support::Result<void, ChannelSendError> send(ChannelKind kind, std::span<const std::uint8_t> data,
                                                              bool binary) = 0;

  // Transceivers and the tracks their senders carry.
  virtual RtcResult<TransceiverHandle> add_track(AddTrackArgs args) = 0;
  // Empty when closed.
  virtual std::vector<TransceiverInfo> transceivers() = 0;
  virtual RtcResult<void> set_codec_preferences(TransceiverHandle handle, std::vector<CodecCapability> codecs) = 0;
  virtual RtcResult<SenderParameters> sender_parameters(TransceiverHandle handle) = 0;
  virtual RtcResult<void> set_sender_encodings(TransceiverHandle handle, SenderParameters parameters) = 0;
  virtual RtcResult<void> attach_track(TransceiverHandle handle, std::shared_ptr<LocalTrack> track) = 0;
  // No track keeps the sender's track and switches its content off.
  virtual RtcResult<void> set_sending_track(TransceiverHandle handle, std::shared_ptr<LocalTrack> track) = 0;

  // Reports the closed states not yet reported, then nothing more; idempotent.
  virtual void close() = 0;

  // Statistics, the audio epoch and remote media. The defaults serve
  // connections without them: InvalidState, or no codec.
  // The epoch under which this connection's audio is sent; bound once.
  virtual RtcResult<void> bind_audio_epoch(AudioEpoch epoch);
  virtual RtcTask<ConnectionStats> get_stats();
  // The codec a video sender sent with in the last two seconds, as far as known.
  virtual RtcResult<std::optional<VideoCodec>> video_codec_in_use(TransceiverHandle handle);
  // No sink stops the delivery of that transceiver's remote media.
  virtual RtcResult<void> set_remote_video_sink(TransceiverHandle handle, std::shared_ptr<RemoteVideoSink> sink);
  virtual RtcResult<void> set_remote_audio_sink(TransceiverHandle handle, std::shared_ptr<RemoteAudioSink> sink);

  // Opens Ctl, Ptr and File in this order; the first error ends it. Control is
  // opened on its own, when remote control is granted.
  RtcResult<void> open_channels();
  // The transceiver of m-line slot 0 (audio), 1 (camera) or 2 (screen), by mid.
  std::optional<TransceiverHandle> transceiver_for_slot(std::uint32_t slot);
  // Audio, camera and screen tracks in this order; the first error ends it.
  RtcResult<std::array<TransceiverHandle, 3>> add_media_tracks();
};

class RtcFactory {
 public:
  virtual ~RtcFactory() = default;

  virtual RtcResult<std::unique_ptr<RtcPeer>> create_peer_connection(const IceConfig& config,
                                                                     RtcEventSink events) = 0;
  // A 48 kHz mono source the engine feeds, and its track.
  virtual RtcResult<AudioTrackPair> create_audio_track(std::string_view label) = 0;
  // Video sources of a fixed size, 1 to 8192 pixels per side, and their tracks.
  struct CameraPair {
    std::shared_ptr<RtcCameraSource> source;
    std::shared_ptr<LocalTrack> track;
  };
  struct ScreenPair {
    std::shared_ptr<RtcScreenSource> source;
    std::shared_ptr<LocalTrack> track;
  };
  virtual RtcResult<CameraPair> create_camera_source(std::string_view label, std::uint32_t width,
                                                     std::uint32_t height) = 0;
  virtual RtcResult<ScreenPair> create_screen_source(std::string_view label, std::uint32_t width,
                                                     std::uint32_t height) = 0;
  // A track nobody feeds: black frames for as long as it lives.
  virtual RtcResult<std::shared_ptr<LocalTrack>> create_idle_video_track(std::string_view label, std::uint32_t width,
                                                                         std::uint32_t height) = 0;
  // The codecs the stack can send for a kind, in its order.
  virtual std::vector<CodecCapability> sender_capabilities(MediaKind kind) const = 0;
  // The native connections the factory holds; new connections are refused
  // once these reach the budget.
  virtual std::uint64_t kept_connection_count() const = 0;

  // The platform audio device and the audio reading of its owner; the
  // defaults serve factories without a platform device.
  virtual bool platform_audio_owned() const { return false; }
  // The latest fresh audio figures of the connection carrying the call's audio.
  virtual std::optional<AudioReading> audio_reading() const { return std::nullopt; }
  // The same, only while that connection's epoch is valid.
  virtual std::optional<std::pair<AudioReading, AudioEpoch>> audio_reading_with_epoch() const {
    return std::nullopt;
  }
  virtual std::optional<AudioWatch> audio_watch() const { return std::nullopt; }
  // The route of the platform audio device's capture; none while it has none.
  virtual std::optional<CaptureRoute> capture_route() const { return std::nullopt; }
};

}  // namespace qev::rtc
