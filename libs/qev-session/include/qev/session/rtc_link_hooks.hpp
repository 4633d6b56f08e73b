#pragma once
// The link hooks over the connection itself: its statistics reports and its
// remote media taps.
#include <functional>
#include <memory>

#include "qev/rtc/remote_media.hpp"
#include "qev/rtc/statistics.hpp"
#include "qev/session/link_context.hpp"

namespace qev::session {

LinkStats link_stats_of(const rtc::ConnectionStats& stats);

// What a link uses when the session injects no statistics source.
class RtcStatsSource final : public StatsSource {
 public:
  boost::asio::awaitable<std::optional<LinkStats>> sample(rtc::RtcPeer& peer) override;
};

// Hands each receiver the consumer the session gives for (peer, kind); kind 0
// is audio, 1 and 2 video. No consumer leaves the receiver untapped.
class RtcRemoteMediaSinks final : public RemoteMediaSinks {
 public:
  struct Consumers {
    std::function<std::shared_ptr<rtc::RemoteAudioSink>(std::string_view peer_id)> audio;
    std::function<std::shared_ptr<rtc::RemoteVideoSink>(std::string_view peer_id, std::uint8_t kind)> video;
    std::function<bool(std::string_view peer_id)> answers_yes;  // none: yes
  };
  explicit RtcRemoteMediaSinks(Consumers consumers) : consumers_(std::move(consumers)) {}

  void attach(rtc::RtcPeer& peer, std::string_view peer_id, std::uint8_t kind,
              rtc::TransceiverHandle transceiver) override;
  bool answers_yes(std::string_view peer_id) override {
    return consumers_.answers_yes ? consumers_.answers_yes(peer_id) : true;
  }

 private:
  Consumers consumers_;
};

}  // namespace qev::session
