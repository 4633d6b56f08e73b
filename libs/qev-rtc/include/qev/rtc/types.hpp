#pragma once
// Records and state enumerations that cross the RTC interfaces. The state
// enumerations keep the numbering the media stack reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/rtc/error.hpp"

namespace qev::rtc {

enum class SdpKind : std::uint8_t { Offer = 0, Answer = 1 };
std::string_view text(SdpKind kind);

struct RtcSessionDescription {
  std::string sdp;
  SdpKind kind = SdpKind::Offer;
  bool operator==(const RtcSessionDescription&) const = default;
};

struct RtcIceCandidate {
  std::string candidate;              // the line as the stack writes or takes it
  std::optional<std::string> sdp_mid;  // absent when the stack reports an empty id
  std::uint16_t sdp_mline_index = 0;
  bool operator==(const RtcIceCandidate&) const = default;
};

enum class SignalingState : std::uint8_t {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPrAnswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePrAnswer = 4,
  Closed = 5,
};
enum class IceConnectionState : std::uint8_t {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6,
};
enum class PeerConnectionState : std::uint8_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
};
enum class IceGatheringState : std::uint8_t { New = 0, Gathering = 1, Complete = 2 };
enum class DataChannelState : std::uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

std::string_view text(SignalingState s);
std::string_view text(IceConnectionState s);
std::string_view text(PeerConnectionState s);
std::string_view text(IceGatheringState s);
std::string_view text(DataChannelState s);

// Stack values to states. Signaling, connection and gathering states outside
// their range are a broken invariant of the stack and end the process with
// "unknown SignalingState" (and so on); the ICE value 7 reads as Closed.
SignalingState signaling_state_from(std::int64_t value);
IceConnectionState ice_connection_state_from(std::int64_t value);
PeerConnectionState peer_connection_state_from(std::int64_t value);
IceGatheringState ice_gathering_state_from(std::int64_t value);

enum class MediaKind : std::uint8_t { Audio = 0, Video = 1 };
std::string_view text(MediaKind kind);  // "Audio", "Video"

// The stack's stopped direction reads as Inactive.
enum class TransceiverDirection : std::uint8_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3 };
std::string_view text(TransceiverDirection d);

// Names one transceiver of one connection.
using TransceiverHandle = std::uint32_t;

// What `add_track` adds: a track (direction 0), or a bare transceiver whose
// direction is the non-zero value read as a TransceiverDirection.
struct AddTrackArgs {
  std::vector<std::string> stream_ids;
  MediaKind kind = MediaKind::Audio;
  std::uint8_t direction = 0;  // 0: add a track; otherwise a transceiver of that direction
  bool operator==(const AddTrackArgs&) const = default;
};

// Track kinds of the three standard local tracks.
inline constexpr std::uint8_t kTrackMicrophone = 0;
inline constexpr std::uint8_t kTrackCamera = 1;
inline constexpr std::uint8_t kTrackScreen = 2;
// "qev-screen" for the screen, "qev" for the others.
AddTrackArgs stream_id_for_kind(std::uint8_t track_kind);

struct CodecCapability {
  std::string mime_type;
  std::optional<std::string> sdp_fmtp_line;
  std::optional<std::uint32_t> clock_rate;
  std::optional<std::uint16_t> channels;
  bool operator==(const CodecCapability&) const = default;
};

enum class VideoCodec : std::uint8_t { Vp8 = 0, Vp9 = 1, Av1 = 2, H264 = 3 };
std::string_view text(VideoCodec codec);

// "video/vp8", "video/vp9", "video/av1", "video/h264" in any letter case.
std::optional<VideoCodec> video_codec_from_mime(std::string_view mime);
// The entries of `codec` first, then the others; both keep their order.
std::vector<CodecCapability> prefer_codec(const std::vector<CodecCapability>& list, VideoCodec codec);

// The failure side of a data-channel send.
enum class ChannelSendErrorKind : std::uint8_t {
  NotOpen = 1,      // the channel is not open (state carried)
  Reentrant = 2,    // called from inside the delivery of a peer event
  Unavailable = 3,  // the connection is closed or the channel never opened
  Rejected = 4,     // the stack refused the buffer, or text that is not UTF-8
};
struct ChannelSendError {
  ChannelSendErrorKind kind = ChannelSendErrorKind::Unavailable;
  DataChannelState state = DataChannelState::Closed;  // for NotOpen
  bool operator==(const ChannelSendError&) const = default;
};
std::string text(const ChannelSendError& error);

}  // namespace qev::rtc
