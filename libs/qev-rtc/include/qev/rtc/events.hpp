#pragma once
// What one peer connection reports. The variant index is fixed: the engine's
// handler switches on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev/rtc/types.hpp"

namespace qev::rtc {

struct SignalingChanged {
  SignalingState state;
};
struct IceConnectionChanged {
  IceConnectionState state;
};
struct IceGatheringChanged {
  IceGatheringState state;
};
struct ConnectionChanged {
  PeerConnectionState state;
};
struct LocalCandidate {
  RtcIceCandidate candidate;
};
struct NegotiationNeeded {};
// Candidate types of the selected pair (0 host, 1 srflx, 2 prflx, 3 relay, 4 unknown).
struct SelectedPairChanged {
  std::uint8_t local;
  std::uint8_t remote;
};
struct RemoteTrack {
  std::optional<std::string> mid;
  TransceiverHandle handle;
  MediaKind kind;
  TransceiverDirection direction;
  std::optional<TransceiverDirection> current_direction;
};
struct ChannelStateChanged {
  ChannelKind channel;
  DataChannelState state;
};
struct ChannelMessage {
  ChannelKind channel;
  std::vector<std::uint8_t> data;  // the engine may keep it
  bool binary;
};
// The buffered amount fell from above the channel's low-water mark to at or below it.
struct ChannelLowWater {
  ChannelKind channel;
};

using RtcPeerEvent =
    std::variant<SignalingChanged, IceConnectionChanged, IceGatheringChanged, ConnectionChanged, LocalCandidate,
                 NegotiationNeeded, SelectedPairChanged, RemoteTrack, ChannelStateChanged, ChannelMessage,
                 ChannelLowWater>;

// Called on the media stack's threads, possibly from several at once: it must
// be cheap, must not block, and must not call the connection back.
using RtcEventSink = std::function<void(RtcPeerEvent)>;

}  // namespace qev::rtc
