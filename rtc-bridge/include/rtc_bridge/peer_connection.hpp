#pragma once
// One peer connection. Operations may be called from any thread; observer
// events and completions arrive on the runtime's signaling thread. Every
// asynchronous request reports exactly once, or gives its context back by
// destroying it when it ends without an answer. After `close`, requests
// complete with an InvalidState error and fallible operations fail the same way.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc_bridge/enums.hpp"
#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/observers.hpp"
#include "rtc_bridge/records.hpp"
#include "rtc_bridge/session_description.hpp"

namespace rtc_bridge {

class RtcRuntime;
class MediaStreamTrack;
class RtpSender;
class RtpTransceiver;
class DataChannel;

namespace impl {
struct PcCore;
struct FactoryCore;
}  // namespace impl

class PeerConnection {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void create_offer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                    CreateSdpSuccess on_success, CreateSdpFailure on_failure);
  void create_answer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                     CreateSdpSuccess on_success, CreateSdpFailure on_failure);
  void set_local_description(std::unique_ptr<SessionDescription> description,
                             std::unique_ptr<PeerContext> context, SdpCompletion on_complete);
  void set_remote_description(std::unique_ptr<SessionDescription> description,
                              std::unique_ptr<PeerContext> context, SdpCompletion on_complete);
  // Candidates are checked when they are made; this reports success once the
  // stack has the candidate, or an error when it cannot take it.
  void add_ice_candidate(const std::shared_ptr<IceCandidate>& candidate,
                         std::unique_ptr<PeerContext> context, AddCandidateCompletion on_complete);
  // A JSON array of W3C-style statistics objects.
  void get_stats(std::unique_ptr<PeerContext> context, StatsDelivery on_stats);

  SignalingState signaling_state() const;
  IceConnectionState ice_connection_state() const;
  PeerConnectionState peer_connection_state() const;
  IceGatheringState ice_gathering_state() const;

  // The stack cannot restart ICE in place; this is logged and otherwise ignored
  // (the connection is rebuilt instead).
  void restart_ice();
  void close();

  Fallible<tavro::support::Ok> set_configuration(const RtcConfiguration& configuration);
  Fallible<std::shared_ptr<RtpSender>> add_track(const std::shared_ptr<MediaStreamTrack>& track,
                                                 const std::vector<std::string>& stream_ids);
  Fallible<std::shared_ptr<RtpTransceiver>> add_transceiver(MediaType kind,
                                                            const RtpTransceiverInit& init);
  // Refused while 512 channels of ours are not closed yet, and for a negotiated
  // id past the association's 1,024 streams: a channel on a stream past them
  // would end the association with every channel on it.
  Fallible<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                             const DataChannelInit& init);
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers();
  // A copy of the current remote description, or null.
  std::unique_ptr<SessionDescription> current_remote_description();

  // Names used by other components for the same operations.
  std::vector<std::shared_ptr<RtpTransceiver>> get_transceivers() { return transceivers(); }
  std::unique_ptr<SessionDescription> remote_description() { return current_remote_description(); }
  Fallible<std::shared_ptr<RtpTransceiver>> add_transceiver_for_media(MediaType kind,
                                                                      const RtpTransceiverInit& init) {
    return add_transceiver(kind, init);
  }

  const std::shared_ptr<impl::PcCore>& core() const { return core_; }

 private:
  friend class PeerConnectionFactory;
  PeerConnection(std::shared_ptr<RtcRuntime> runtime, std::shared_ptr<impl::FactoryCore> factory,
                 std::unique_ptr<PeerConnectionObserver> observer);

  std::shared_ptr<RtcRuntime> runtime_;
  std::shared_ptr<impl::FactoryCore> factory_;
  std::shared_ptr<impl::PcCore> core_;
};

}  // namespace rtc_bridge
