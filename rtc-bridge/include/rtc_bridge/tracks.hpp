#pragma once
// Media tracks as the backend sees them. Each track the stack knows has at
// most one live wrapper (made by the runtime's get-or-create), so two routes
// to one track give the same object while it lives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_bridge/enums.hpp"

namespace rtc_bridge {

class RtcRuntime;
class NativeAudioSink;
class NativeVideoSink;

namespace impl {
class TrackCore;
}

class MediaStreamTrack {
 public:
  virtual ~MediaStreamTrack();
  MediaStreamTrack(const MediaStreamTrack&) = delete;
  MediaStreamTrack& operator=(const MediaStreamTrack&) = delete;

  MediaType kind() const;
  std::string id() const;
  bool enabled() const;
  // True when the flag changed.
  bool set_enabled(bool enabled);

  const std::shared_ptr<impl::TrackCore>& core() const { return core_; }

 protected:
  MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime, std::shared_ptr<impl::TrackCore> core);

  std::shared_ptr<RtcRuntime> runtime_;
  std::shared_ptr<impl::TrackCore> core_;
};

class VideoTrack final : public MediaStreamTrack {
 public:
  ~VideoTrack() override;
  // Attaches with default wants (no rotation applied, no limits); a sink added
  // twice is listed twice, and one removal takes away every entry.
  void add_sink(const std::shared_ptr<NativeVideoSink>& sink);
  void remove_sink(const std::shared_ptr<NativeVideoSink>& sink);

 private:
  friend class RtcRuntime;
  using MediaStreamTrack::MediaStreamTrack;
  std::mutex mu_;
  std::vector<std::shared_ptr<NativeVideoSink>> sinks_;
};

class AudioTrack final : public MediaStreamTrack {
 public:
  ~AudioTrack() override;
  void add_sink(const std::shared_ptr<NativeAudioSink>& sink);
  void remove_sink(const std::shared_ptr<NativeAudioSink>& sink);

 private:
  friend class RtcRuntime;
  using MediaStreamTrack::MediaStreamTrack;
  std::mutex mu_;
  std::vector<std::shared_ptr<NativeAudioSink>> sinks_;
};

}  // namespace rtc_bridge
