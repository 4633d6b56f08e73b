#pragma once
// Enumerations that cross the bridge, in the numbering the backend expects.
// The underlying GStreamer enumerations are numbered differently; the one
// place that maps them is src/enum_table.cpp. Values are never checked: an
// enumeration with a fixed underlying type carries any number through.
#include <cstdint>

namespace rtc_bridge {

enum class SignalingState : std::int32_t {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPrAnswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePrAnswer = 4,
  Closed = 5,
};

enum class IceConnectionState : std::int32_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6,
  Max = 7,
};

enum class PeerConnectionState : std::int32_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
};

enum class IceGatheringState : std::int32_t { New = 0, Gathering = 1, Complete = 2 };

enum class SdpType : std::int32_t { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

enum class RtpTransceiverDirection : std::uint32_t {
  SendRecv = 0,
  SendOnly = 1,
  RecvOnly = 2,
  Inactive = 3,
  Stopped = 4,
};

enum class MediaType : std::uint32_t { Audio = 0, Video = 1, Data = 2 };

enum class Priority : std::uint32_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };

enum class DataChannelState : std::int32_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

enum class RtcpFeedbackType : std::uint32_t { Ccm = 1, Lntf = 2, Nack = 3, Remb = 4, TransportCc = 5 };
enum class RtcpFeedbackMessageType : std::uint32_t { GenericNack = 0, Pli = 1, Fir = 2 };
enum class IceTransportsType : std::uint32_t { None = 0, Relay = 1, NoHost = 2, All = 3 };
enum class ContinualGatheringPolicy : std::uint32_t { GatherOnce = 0, GatherContinually = 1 };
enum class FecMechanism : std::uint32_t { Red = 0, RedAndUlpfec = 1, FlexFec = 2 };

// Log severities of the bridge's log sink.
enum class Severity : std::int32_t { Verbose = 0, Info = 1, Warning = 2, Error = 3 };

}  // namespace rtc_bridge
