#pragma once
// Local video in (track sources) and video out (sinks on tracks).
#include <cstdint>
#include <memory>
#include <vector>

#include "rtc_bridge/encoded_frame.hpp"
#include "rtc_bridge/video_frame.hpp"

namespace rtc_bridge {

namespace impl {
class VideoSourceCore;
class VideoSinkInterface;
}  // namespace impl

// Crosses with every captured frame; it has no effect.
struct FrameMetadata {
  bool present = false;
  std::uint64_t value = 0;
  std::uint32_t number = 0;
  std::vector<std::uint8_t> bytes;
};

struct VideoConstraints {
  bool has_min_fps = false;
  double min_fps = 0.0;
  bool has_max_fps = false;
  double max_fps = 0.0;
};

class VideoTrackSource {
 public:
  explicit VideoTrackSource(std::shared_ptr<impl::VideoSourceCore> core) : core_(std::move(core)) {}
  // Adapts the frame to what the consumers want and hands it to them on this
  // thread; false when nobody wants it now. Pre-encoded frames are stamped
  // with this source and a running frame id and are never adapted.
  bool on_captured_frame(const VideoFrame& frame, const FrameMetadata& metadata = {});
  bool is_screencast() const;
  // Raised by a pass-through sender that needs a keyframe; the producer clears it.
  std::shared_ptr<std::atomic<bool>> keyframe_request() const;
  std::shared_ptr<EncodedRateControlState> rate_state() const;
  const std::shared_ptr<impl::VideoSourceCore>& core() const { return core_; }

 private:
  std::shared_ptr<impl::VideoSourceCore> core_;
};

std::shared_ptr<VideoTrackSource> new_video_track_source(std::uint32_t width, std::uint32_t height,
                                                         bool is_screencast);

// The backend's receiver of a track's frames; destroying it is its drop.
class VideoSinkObserver {
 public:
  virtual ~VideoSinkObserver() = default;
  virtual void on_frame(std::unique_ptr<VideoFrame> frame) = 0;
  virtual void on_discarded_frame() {}
  virtual void on_constraints_changed(const VideoConstraints&) {}
};

class NativeVideoSink {
 public:
  explicit NativeVideoSink(std::unique_ptr<VideoSinkObserver> observer);
  ~NativeVideoSink();
  impl::VideoSinkInterface* sink() const { return adapter_.get(); }

 private:
  std::unique_ptr<impl::VideoSinkInterface> adapter_;
};

std::shared_ptr<NativeVideoSink> new_native_video_sink(std::unique_ptr<VideoSinkObserver> observer);

}  // namespace rtc_bridge
