#include "media/track_core.hpp"

#include <atomic>

#include "media/media_engine.hpp"
#include "media/video_feed.hpp"

namespace rtc_bridge::impl {

TrackCore::TrackCore(MediaType kind, std::string id, bool remote)
    : kind_(kind), id_(std::move(id)), remote_(remote) {}

TrackCore::~TrackCore() = default;

std::shared_ptr<TrackCore> TrackCore::make_remote(MediaType kind) {
  static std::atomic<unsigned> counter{0};
  const std::string id =
      std::string(kind == MediaType::Video ? "remote-video-" : "remote-audio-") +
      std::to_string(counter.fetch_add(1));
  auto core = std::make_shared<TrackCore>(kind, id, true);
  if (kind == MediaType::Video) core->video = std::make_shared<RemoteVideoFeed>();
  else core->audio = std::make_shared<RemoteAudioFeed>();
  return core;
}

}  // namespace rtc_bridge::impl
