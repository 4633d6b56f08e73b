#include "media/track_core.hpp"

#include <atomic>

namespace rtc_bridge::impl {

TrackCore::TrackCore(MediaType kind, std::string id, bool remote)
    : kind_(kind), id_(std::move(id)), remote_(remote) {}

TrackCore::~TrackCore() = default;

std::shared_ptr<TrackCore> TrackCore::make_remote(MediaType kind) {
  static std::atomic<unsigned> counter{0};
  const std::string id =
      std::string(kind == MediaType::Video ? "remote-video-" : "remote-audio-") +
      std::to_string(counter.fetch_add(1));
  return std::make_shared<TrackCore>(kind, id, true);
}

}  // namespace rtc_bridge::impl
