#include "qev/session/rtc_link_hooks.hpp"

namespace qev::session {

LinkStats link_stats_of(const rtc::ConnectionStats& stats) {
  return LinkStats{stats.audio_packets_sent, stats.audio_packets_received, stats.audio_packets_lost,
                   stats.current_round_trip_time};
}

boost::asio::awaitable<std::optional<LinkStats>> RtcStatsSource::sample(rtc::RtcPeer& peer) {
  auto task = peer.get_stats();
  auto stats = co_await std::move(task);
  if (!stats.ok()) co_return std::nullopt;
  co_return link_stats_of(*stats);
}

void RtcRemoteMediaSinks::attach(rtc::RtcPeer& peer, std::string_view peer_id, std::uint8_t kind,
                                 rtc::TransceiverHandle transceiver) {
  if (kind == 0) {
    if (auto sink = consumers_.audio ? consumers_.audio(peer_id) : nullptr)
      static_cast<void>(peer.set_remote_audio_sink(transceiver, std::move(sink)));
  } else if (kind == 1 || kind == 2) {
    if (auto sink = consumers_.video ? consumers_.video(peer_id, kind) : nullptr)
      static_cast<void>(peer.set_remote_video_sink(transceiver, std::move(sink)));
  }
}

}  // namespace qev::session
