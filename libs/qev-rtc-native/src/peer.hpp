/*
 * Declares the handle through which callers drive one connection, and the function that creates
 * it. The handle keeps no state of its own beyond a pointer to the shared record, where the native
 * connection, the observer and the closed flag live. Negotiation requests copy that pointer before
 * they wait, so the record can outlive the handle until they finish. After close() begins,
 * requests are refused with a closed error and most state queries answer Closed without asking the
 * stack.
 */
#pragma once
// The backend's `RtcPeer`: a handle owning the only strong reference to the
// connection's shared record.
#include <memory>

#include "peer_shared.hpp"
#include "qev/rtc/peer.hpp"

namespace qev::rtc::native::impl {

// Methods returning RtcTask are coroutines that wait for the bridge; those returning RtcResult
// answer at once.
class NativeRtcPeer final : public RtcPeer {
 public:
  // The record must be non-null and complete, as create_peer builds it: the destructor and the
  // queries dereference it unchecked.
  explicit NativeRtcPeer(std::shared_ptr<PeerShared> shared) : s_(std::move(shared)) {}
  // Closes a connection dropped without close(), with a warning.
  ~NativeRtcPeer() override;

  // Passing true is refused with an invalid-state error; the caller has to rebuild the connection.
  RtcTask<RtcSessionDescription> create_offer(bool ice_restart) override;
  RtcTask<RtcSessionDescription> create_answer() override;
  // An answer needs a pending local offer, and an offer is refused while a local one is pending
  // until rollback() has been called.
  RtcTask<void> set_remote_description(RtcSessionDescription description) override;
  RtcTask<void> rollback() override;
  RtcTask<void> add_ice_candidate(RtcIceCandidate candidate) override;
  RtcResult<void> restart_ice() override;
  RtcResult<void> set_configuration(const IceConfig& config) override;

  SignalingState signaling_state() const override;
  IceConnectionState ice_connection_state() const override;
  PeerConnectionState connection_state() const override;
  IceGatheringState ice_gathering_state() const override;

  RtcResult<void> open_channel(ChannelKind kind) override;
  DataChannelState channel_state(ChannelKind kind) const override;
  RtcResult<std::uint64_t> buffered_amount(ChannelKind kind) const override;
  RtcResult<void> set_low_water(ChannelKind kind, std::uint64_t threshold) override;
  tavro::support::Result<void, ChannelSendError> send(ChannelKind kind, std::span<const std::uint8_t> data,
                                                      bool binary) override;

  RtcResult<TransceiverHandle> add_track(AddTrackArgs args) override;
  std::vector<TransceiverInfo> transceivers() override;
  RtcResult<void> set_codec_preferences(TransceiverHandle handle, std::vector<CodecCapability> codecs) override;
  RtcResult<SenderParameters> sender_parameters(TransceiverHandle handle) override;
  RtcResult<void> set_sender_encodings(TransceiverHandle handle, SenderParameters parameters) override;
  RtcResult<void> attach_track(TransceiverHandle handle, std::shared_ptr<LocalTrack> track) override;
  RtcResult<void> set_sending_track(TransceiverHandle handle, std::shared_ptr<LocalTrack> track) override;

  // Can be called more than once; only the first call does the work and emits the closed events.
  void close() override;

  RtcResult<void> bind_audio_epoch(AudioEpoch epoch) override;
  RtcTask<ConnectionStats> get_stats() override;
  RtcResult<std::optional<VideoCodec>> video_codec_in_use(TransceiverHandle handle) override;
  RtcResult<void> set_remote_video_sink(TransceiverHandle handle, std::shared_ptr<RemoteVideoSink> sink) override;
  RtcResult<void> set_remote_audio_sink(TransceiverHandle handle, std::shared_ptr<RemoteAudioSink> sink) override;
  // Remote video frames the taps could not convert.
  std::uint64_t unconverted_video_frames() const;

  // Copying the returned pointer keeps the record alive beyond the handle, but does not keep the
  // connection open.
  const std::shared_ptr<PeerShared>& shared() const { return s_; }

 private:
  // Creates and applies a local description (offer or answer).
  RtcTask<std::string> create_and_apply(bool offer, bool ice_restart);

  // Handlers hold this only weakly, so they do not prolong the record's life between callbacks.
  std::shared_ptr<PeerShared> s_;
};

// Gives either a ready handle with its handlers installed or the converted native error.
RtcResult<std::unique_ptr<RtcPeer>> create_peer(std::shared_ptr<FactoryState> factory, const IceConfig& config,
                                                RtcEventSink events);

}  // namespace qev::rtc::native::impl
