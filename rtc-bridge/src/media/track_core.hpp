#pragma once
// The bridge's own media track: kind, id and enabled flag, and the fan-out of
// its media to the sinks attached to it. Local tracks are fed by the bridge's
// sources; remote tracks by the decode branches of a peer connection.
#include <atomic>
#include <memory>
#include <string>

#include "rtc_bridge/enums.hpp"

namespace rtc_bridge::impl {

class AudioTrackFeed;
class VideoTrackFeed;

class TrackCore {
 public:
  TrackCore(MediaType kind, std::string id, bool remote);
  virtual ~TrackCore();

  static std::shared_ptr<TrackCore> make_remote(MediaType kind);

  MediaType kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool remote() const { return remote_; }
  bool enabled() const { return enabled_.load(); }
  // True when the flag changed.
  bool set_enabled(bool enabled) { return enabled_.exchange(enabled) != enabled; }

  // The media of the track: exactly one of them is set, by kind.
  std::shared_ptr<AudioTrackFeed> audio;
  std::shared_ptr<VideoTrackFeed> video;
  // A microphone track: sending it needs the device to record.
  bool device = false;

 private:
  const MediaType kind_;
  const std::string id_;
  const bool remote_;
  std::atomic<bool> enabled_{true};
};

}  // namespace rtc_bridge::impl
