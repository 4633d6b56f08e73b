#pragma once
// The engine-facing interfaces of the media stack: `RtcPeer`, one peer
// connection, and `RtcFactory`, which makes connections and local tracks.
// Asynchronous operations complete when the stack answers; abandoning one
// (e.g. through a time-out race) discards its later result.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qev/rtc/error.hpp"
#include "qev/rtc/events.hpp"
#include "qev/rtc/ice_config.hpp"
#include "qev/rtc/media.hpp"
#include "qev/rtc/types.hpp"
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

  // Reports the closed states not yet reported, then nothing more; idempotent.
  virtual void close() = 0;

  // Opens Ctl, Ptr and File in this order; the first error ends it. Control is
  // opened on its own, when remote control is granted.
  RtcResult<void> open_channels();
};

class RtcFactory {
 public:
  virtual ~RtcFactory() = default;

  virtual RtcResult<std::unique_ptr<RtcPeer>> create_peer_connection(const IceConfig& config,
                                                                     RtcEventSink events) = 0;
  // A 48 kHz mono source the engine feeds, and its track.
  virtual RtcResult<AudioTrackPair> create_audio_track(std::string_view label) = 0;
  // The codecs the stack can send for a kind, in its order.
  virtual std::vector<CodecCapability> sender_capabilities(MediaKind kind) const = 0;
  // Closed native connections kept alive by the factory.
  virtual std::uint64_t kept_connection_count() const = 0;
};

}  // namespace qev::rtc
