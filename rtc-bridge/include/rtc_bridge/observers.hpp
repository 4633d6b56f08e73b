#pragma once
// What the backend hands to the bridge: observer boxes and request contexts.
//
// A box is a std::unique_ptr; "dropping" a box means destroying it, and the
// bridge does that exactly once. Observer calls and completions all run on the
// runtime's signaling thread, one at a time, never on a GStreamer thread.
// Callbacks must return promptly and must not wait for bridge work that needs
// the signaling thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc_bridge/enums.hpp"
#include "rtc_bridge/errors.hpp"

namespace rtc_bridge {

class SessionDescription;
class IceCandidate;
class Candidate;
class DataChannel;
class MediaStream;
class RtpReceiver;
class RtpTransceiver;

// The backend's box of one asynchronous request. It reaches the backend
// exactly once: through one completion function, or by being destroyed when
// the request ends without an answer.
class PeerContext {
 public:
  virtual ~PeerContext() = default;
};

using CreateSdpSuccess = void (*)(std::unique_ptr<PeerContext>, std::unique_ptr<SessionDescription>);
using CreateSdpFailure = void (*)(std::unique_ptr<PeerContext>, RtcError);
// Type None on success.
using SdpCompletion = void (*)(std::unique_ptr<PeerContext>, RtcError);
using AddCandidateCompletion = void (*)(std::unique_ptr<PeerContext>, RtcError);
using StatsDelivery = void (*)(std::unique_ptr<PeerContext>, std::string json);

struct CandidatePairChange {
  std::shared_ptr<Candidate> local;
  std::shared_ptr<Candidate> remote;
  std::int64_t last_data_received_ms = 0;
  std::string reason;
  std::int64_t estimated_disconnected_time_ms = 0;
};

// Events of one peer connection. Every operation has an empty default.
class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  virtual void on_signaling_change(SignalingState) {}
  virtual void on_add_stream(std::unique_ptr<MediaStream>) {}
  virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
  virtual void on_renegotiation_needed() {}
  virtual void on_negotiation_needed_event(std::uint32_t /*event_id*/) {}
  virtual void on_ice_connection_change(IceConnectionState) {}
  virtual void on_standardized_ice_connection_change(IceConnectionState) {}
  virtual void on_connection_change(PeerConnectionState) {}
  virtual void on_ice_gathering_change(IceGatheringState) {}
  virtual void on_ice_candidate(std::shared_ptr<IceCandidate>) {}
  virtual void on_ice_candidate_error(const std::string& /*address*/, std::int32_t /*port*/,
                                      const std::string& /*url*/, std::int32_t /*error_code*/,
                                      const std::string& /*error_text*/) {}
  virtual void on_ice_candidates_removed(std::vector<std::shared_ptr<Candidate>>) {}
  virtual void on_ice_connection_receiving_change(bool) {}
  virtual void on_ice_selected_candidate_pair_changed(CandidatePairChange) {}
  virtual void on_add_track(std::unique_ptr<RtpReceiver>,
                            std::vector<std::shared_ptr<MediaStream>>) {}
  virtual void on_track(std::shared_ptr<RtpTransceiver>) {}
  virtual void on_remove_track(std::unique_ptr<RtpReceiver>) {}
  virtual void on_interesting_usage(std::int32_t) {}
};

// A received data-channel message, borrowed for the duration of the call.
// `data` is null when the message is empty.
struct DataBufferView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool binary = false;
};

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void on_state_change(DataChannelState) {}
  virtual void on_message(const DataBufferView&) {}
  // Bytes handed to the transport since the previous report.
  virtual void on_buffered_amount_change(std::uint64_t /*sent_data_size*/) {}
};

}  // namespace rtc_bridge
