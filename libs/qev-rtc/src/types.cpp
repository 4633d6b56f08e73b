#include "qev/rtc/types.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "qev/log/log.hpp"
#include "qev/rtc/enum_names.hpp"
#include "qev/rtc/fatal.hpp"

namespace qev::rtc {
namespace {

constexpr NameTable<SignalingState, 6> kSignaling{{
    {SignalingState::Stable, "Stable"},
    {SignalingState::HaveLocalOffer, "HaveLocalOffer"},
    {SignalingState::HaveLocalPrAnswer, "HaveLocalPrAnswer"},
    {SignalingState::HaveRemoteOffer, "HaveRemoteOffer"},
    {SignalingState::HaveRemotePrAnswer, "HaveRemotePrAnswer"},
    {SignalingState::Closed, "Closed"},
}};
constexpr NameTable<IceConnectionState, 7> kIce{{
    {IceConnectionState::New, "New"},
    {IceConnectionState::Checking, "Checking"},
    {IceConnectionState::Connected, "Connected"},
    {IceConnectionState::Completed, "Completed"},
    {IceConnectionState::Failed, "Failed"},
    {IceConnectionState::Disconnected, "Disconnected"},
    {IceConnectionState::Closed, "Closed"},
}};
constexpr NameTable<PeerConnectionState, 6> kConnection{{
    {PeerConnectionState::New, "New"},
    {PeerConnectionState::Connecting, "Connecting"},
    {PeerConnectionState::Connected, "Connected"},
    {PeerConnectionState::Disconnected, "Disconnected"},
    {PeerConnectionState::Failed, "Failed"},
    {PeerConnectionState::Closed, "Closed"},
}};
constexpr NameTable<IceGatheringState, 3> kGathering{{
    {IceGatheringState::New, "New"},
    {IceGatheringState::Gathering, "Gathering"},
    {IceGatheringState::Complete, "Complete"},
}};
constexpr NameTable<DataChannelState, 4> kChannelState{{
    {DataChannelState::Connecting, "Connecting"},
    {DataChannelState::Open, "Open"},
    {DataChannelState::Closing, "Closing"},
    {DataChannelState::Closed, "Closed"},
}};
constexpr NameTable<TransceiverDirection, 4> kDirection{{
    {TransceiverDirection::SendRecv, "SendRecv"},
    {TransceiverDirection::SendOnly, "SendOnly"},
    {TransceiverDirection::RecvOnly, "RecvOnly"},
    {TransceiverDirection::Inactive, "Inactive"},
}};
constexpr NameTable<VideoCodec, 4> kCodecs{{
    {VideoCodec::Vp8, "video/vp8"},
    {VideoCodec::Vp9, "video/vp9"},
    {VideoCodec::Av1, "video/av1"},
    {VideoCodec::H264, "video/h264"},
}};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

void fatal(std::string_view message) {
  QEV_ERROR("qev_rtc::fatal").msg("{}", message);
  std::fputs(fmt::format("fatal: {}\n", message).c_str(), stderr);
  std::abort();
}

std::string_view text(SdpKind kind) { return kind == SdpKind::Offer ? "offer" : "answer"; }
std::string_view text(SignalingState s) { return name_in(kSignaling, s); }
std::string_view text(IceConnectionState s) { return name_in(kIce, s); }
std::string_view text(PeerConnectionState s) { return name_in(kConnection, s); }
std::string_view text(IceGatheringState s) { return name_in(kGathering, s); }
std::string_view text(DataChannelState s) { return name_in(kChannelState, s); }
std::string_view text(MediaKind kind) { return kind == MediaKind::Audio ? "Audio" : "Video"; }
std::string_view text(TransceiverDirection d) { return name_in(kDirection, d); }
std::string_view text(VideoCodec codec) { return name_in(kCodecs, codec); }

SignalingState signaling_state_from(std::int64_t value) {
  if (value < 0 || value > 5) fatal("unknown SignalingState");
  return static_cast<SignalingState>(value);
}
IceConnectionState ice_connection_state_from(std::int64_t value) {
  if (value < 0 || value > 7) fatal("unknown IceConnectionState");
  return value == 7 ? IceConnectionState::Closed : static_cast<IceConnectionState>(value);
}
PeerConnectionState peer_connection_state_from(std::int64_t value) {
  if (value < 0 || value > 5) fatal("unknown PeerConnectionState");
  return static_cast<PeerConnectionState>(value);
}
IceGatheringState ice_gathering_state_from(std::int64_t value) {
  if (value < 0 || value > 2) fatal("unknown IceGatheringState");
  return static_cast<IceGatheringState>(value);
}

AddTrackArgs stream_id_for_kind(std::uint8_t track_kind) {
  AddTrackArgs args;
  args.stream_ids = {track_kind == kTrackScreen ? "qev-screen" : "qev"};
  args.kind = track_kind == kTrackMicrophone ? MediaKind::Audio : MediaKind::Video;
  args.direction = 0;
  return args;
}

std::optional<VideoCodec> video_codec_from_mime(std::string_view mime) {
  for (const auto& [codec, name] : kCodecs)
    if (equals_ascii_ci(mime, name)) return codec;
  return std::nullopt;
}

std::vector<CodecCapability> prefer_codec(const std::vector<CodecCapability>& list, VideoCodec codec) {
  std::vector<CodecCapability> first;
  std::vector<CodecCapability> rest;
  for (const auto& c : list) (video_codec_from_mime(c.mime_type) == codec ? first : rest).push_back(c);
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

std::string text(const ChannelSendError& error) {
  switch (error.kind) {
    case ChannelSendErrorKind::NotOpen: return fmt::format("the channel is not open ({})", text(error.state));
    case ChannelSendErrorKind::Reentrant: return "sent from inside the delivery of a peer event";
    case ChannelSendErrorKind::Unavailable: return "the connection is closed or the channel was never opened";
    case ChannelSendErrorKind::Rejected: return "the engine refused the message";
  }
  return "unknown";
}

}  // namespace qev::rtc
