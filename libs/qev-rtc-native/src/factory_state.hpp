#pragma once
// What outlives single peer connections: the stack's factory, the executor the
// backend's tasks run on, and the pool of placeholder tracks.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "audio_progress.hpp"
#include "qev/rtc/remote_media.hpp"
#include "qev/rtc_native/audio.hpp"
#include "rtc_bridge/audio.hpp"
#include "rtc_bridge/factory.hpp"
#include "rtc_bridge/video.hpp"

namespace qev::rtc::native::impl {

inline constexpr char kFactoryTarget[] = "qev_rtc_libwebrtc::factory";

struct PlaceholderPool {
  std::shared_ptr<rtc_bridge::VideoTrackSource> video_source;  // 320 x 180, not a screencast
  std::shared_ptr<rtc_bridge::AudioTrackSource> audio_source;  // 48 kHz mono, 100 ms queue
  std::vector<std::shared_ptr<NativeLocalTrack>> video;        // labels "qev-placeholder-video-<n>"
  std::vector<std::shared_ptr<NativeLocalTrack>> audio;        // labels "qev-placeholder-audio-<n>"
};

struct FactoryState {
  boost::asio::any_io_executor executor;
  std::uint64_t id = 0;
  std::shared_ptr<rtc_bridge::PeerConnectionFactory> native;
  // Connections made and not yet closed: what the connection budget counts.
  std::atomic<std::uint64_t> live_connections{0};

  std::mutex placeholder_mu;
  std::optional<PlaceholderPool> placeholders;

  // Platform audio ownership and the audio reading of its owner.
  AudioOwnership audio;

  // The capture route: the received-audio sink of each connection, and the
  // platform microphone's track.
  std::mutex route_mu;
  std::map<PeerId, std::weak_ptr<RemoteAudioSink>> played;
  std::weak_ptr<LocalTrack> device_track;
};

// The placeholder track of a kind at `index`, made with every lower index on
// first use; the same object for the same index on every connection.
std::shared_ptr<NativeLocalTrack> placeholder_track(FactoryState& factory, bool video, std::uint64_t index);

}  // namespace qev::rtc::native::impl
