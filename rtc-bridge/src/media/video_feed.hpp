#pragma once
// Where a track's frames come from, the sinks they go to and what each sink
// wants of them. Sinks are called on the delivering thread outside the feed's
// lock (see sink_calls.hpp).
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/sink_calls.hpp"
#include "rtc_bridge/video.hpp"

namespace rtc_bridge::impl {

struct VideoSinkWants {
  bool rotation_applied = false;
  int max_pixel_count = INT_MAX;
  int max_framerate_fps = INT_MAX;
};

class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void on_frame(const VideoFrame& frame) = 0;
  virtual void on_discarded_frame() {}
  virtual void on_constraints_changed(const VideoConstraints&) {}
};

struct ScaledFrames;
std::shared_ptr<ScaledFrames> make_scaled_frames();

class VideoTrackFeed {
 public:
  virtual ~VideoTrackFeed() = default;
  // Adding a sink twice lists it twice (with the newer wants on both).
  void add_or_update_sink(VideoSinkInterface* sink, const VideoSinkWants& wants);
  void add_sink(VideoSinkInterface* sink, const VideoSinkWants& wants);
  void remove_sink(VideoSinkInterface* sink);
  std::size_t sink_count();
  void process_constraints(const VideoConstraints& constraints);
  // A screen's picture: text must stay legible, so it keeps its size.
  virtual bool screencast() const { return false; }
  // Shared by the send branches of the feed's frames.
  const std::shared_ptr<ScaledFrames> scaled_frames = make_scaled_frames();

 protected:
  struct Entry {
    VideoSinkInterface* sink;
    VideoSinkWants wants;
    std::shared_ptr<SinkCalls> calls = std::make_shared<SinkCalls>();
  };
  // Caller holds mu_; the copy is called after it let go.
  std::vector<Entry> snapshot_locked() const { return sinks_; }
  // Sinks that want rotation applied get an upright copy.
  static void broadcast(const std::vector<Entry>& entries, const VideoFrame& frame);
  VideoSinkWants aggregate_locked() const;
  std::mutex mu_;  // a leaf: no sink is called under it
  std::vector<Entry> sinks_;  // guarded by mu_
};

class RemoteVideoFeed : public VideoTrackFeed {
 public:
  void deliver(const VideoFrame& frame) {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries = snapshot_locked();
    }
    broadcast(entries, frame);
  }
};

// Output size of the adaptation, or nullopt when the frame is dropped.
struct Adaptation {
  int crop_width, crop_height, crop_x, crop_y, out_width, out_height;
};

// The frame-rate and resolution limits of a source's consumers.
class VideoAdapter {
 public:
  std::optional<Adaptation> adapt(int width, int height, std::int64_t time_us, const VideoSinkWants& wants);

 private:
  std::optional<std::int64_t> next_time_us_;  // earliest time of the next frame kept
};

class VideoSourceCore : public VideoTrackFeed {
 public:
  explicit VideoSourceCore(bool is_screencast);
  bool on_captured_frame(const VideoFrame& frame);
  bool screencast() const override { return is_screencast; }
  const bool is_screencast;
  const std::shared_ptr<std::atomic<bool>> keyframe_request = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<EncodedRateControlState> rate_state = std::make_shared<EncodedRateControlState>();

 private:
  std::int64_t align(std::int64_t capture_us);
  VideoAdapter adapter_;
  std::uint64_t next_frame_id_ = 0;
  std::optional<std::int64_t> offset_us_;
  std::int64_t last_aligned_us_ = 0;
};

// Crop and scale of any planar buffer into a new I420 buffer.
// Scalings of frames, counted for tests: this one's and a send branch's.
void note_scaled();
std::uint64_t scales_on_this_thread();
std::uint64_t scales_in_all();
std::shared_ptr<FrameData> crop_and_scale(const std::shared_ptr<FrameData>& buffer, const Adaptation& a);
// An upright copy of a frame with a non-zero rotation.
VideoFrame rotated(const VideoFrame& frame);

}  // namespace rtc_bridge::impl
