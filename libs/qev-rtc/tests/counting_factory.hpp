#pragma once
// A media engine for tests that makes nothing: every creation is refused; it
// reports a given count of kept connections and whether it owns the
// platform's audio.
#include <cstdint>

#include "qev/rtc/peer.hpp"

namespace qev::rtc::testing {

class CountingFactory final : public RtcFactory {
 public:
  explicit CountingFactory(std::uint64_t kept) : kept_(kept) {}
  RtcResult<std::unique_ptr<RtcPeer>> create_peer_connection(const IceConfig&,
                                                             RtcEventSink) override {
    return tavro::support::err(RtcError::closed());
  }
  RtcResult<AudioTrackPair> create_audio_track(std::string_view) override {
    return tavro::support::err(RtcError::closed());
  }
  RtcResult<CameraPair> create_camera_source(std::string_view, std::uint32_t,
                                             std::uint32_t) override {
    return tavro::support::err(RtcError::closed());
  }
  RtcResult<ScreenPair> create_screen_source(std::string_view, std::uint32_t,
                                             std::uint32_t) override {
    return tavro::support::err(RtcError::closed());
  }
  RtcResult<std::shared_ptr<LocalTrack>> create_idle_video_track(std::string_view, std::uint32_t,
                                                                 std::uint32_t) override {
    return tavro::support::err(RtcError::closed());
  }
  std::vector<CodecCapability> sender_capabilities(MediaKind) const override { return {}; }
  std::uint64_t kept_connection_count() const override { return kept_; }
  bool platform_audio_owned() const override { return audio_owned; }
  bool audio_owned = false;

 private:
  std::uint64_t kept_;
};

}  // namespace qev::rtc::testing
