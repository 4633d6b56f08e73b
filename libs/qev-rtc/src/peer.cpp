#include "qev/rtc/peer.hpp"

namespace qev::rtc {

RtcResult<void> RtcPeer::open_channels() {
  for (ChannelKind kind : {ChannelKind::Ctl, ChannelKind::Ptr, ChannelKind::File}) {
    auto opened = open_channel(kind);
    if (!opened) return tavro::support::err(std::move(opened).error());
  }
  return {};
}

std::optional<TransceiverHandle> RtcPeer::transceiver_for_slot(std::uint32_t slot) {
  if (slot > 2) return std::nullopt;
  const char digit = static_cast<char>('0' + slot);
  const MediaKind kind = slot == 0 ? MediaKind::Audio : MediaKind::Video;
  for (const auto& t : transceivers())
    if (t.mid && t.mid->size() == 1 && (*t.mid)[0] == digit && t.kind == kind) return t.handle;
  return std::nullopt;
}

RtcResult<std::array<TransceiverHandle, 3>> RtcPeer::add_media_tracks() {
  std::array<TransceiverHandle, 3> handles{};
  for (std::uint8_t kind : {kTrackMicrophone, kTrackCamera, kTrackScreen}) {
    auto added = add_track(stream_id_for_kind(kind));
    if (!added) return tavro::support::err(std::move(added).error());
    handles[kind] = *added;
  }
  return handles;
}

namespace {
constexpr char kNotHere[] = "this connection has no statistics or remote media";
}

RtcResult<void> RtcPeer::bind_audio_epoch(AudioEpoch) {
  return tavro::support::err(RtcError::invalid_state(kNotHere));
}

RtcTask<ConnectionStats> RtcPeer::get_stats() {
  co_return tavro::support::err(RtcError::invalid_state(kNotHere));
}

RtcResult<std::optional<VideoCodec>> RtcPeer::video_codec_in_use(TransceiverHandle) {
  return std::optional<VideoCodec>{};
}

RtcResult<void> RtcPeer::set_remote_video_sink(TransceiverHandle, std::shared_ptr<RemoteVideoSink>) {
  return tavro::support::err(RtcError::invalid_state(kNotHere));
}

RtcResult<void> RtcPeer::set_remote_audio_sink(TransceiverHandle, std::shared_ptr<RemoteAudioSink>) {
  return tavro::support::err(RtcError::invalid_state(kNotHere));
}

}  // namespace qev::rtc
