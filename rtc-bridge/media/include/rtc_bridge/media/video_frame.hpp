#pragma once
// A video frame (buffer, RTP timestamp, capture time, rotation) and the builder
// the backend makes frames with. The backend holds both as unique handles.
#include <cstdint>
#include <memory>

#include "rtc_bridge/media/frame_buffer.hpp"
#include "rtc_bridge/media/video_frame_buffer.hpp"

namespace rtc_bridge {

// Degrees clockwise the frame must be turned to be shown upright: 0, 90, 180, 270.
using VideoRotation = std::int32_t;

class VideoFrame {
 public:
  VideoFrame() = default;

  VideoRotation rotation() const { return rotation_; }
  std::uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  std::int64_t timestamp_us() const { return timestamp_us_; }
  std::int64_t ntp_time_ms() const { return ntp_time_ms_; }
  std::int64_t render_time_ms() const { return timestamp_us_ / 1000; }
  // A new handle with its own reference to the frame's buffer.
  std::unique_ptr<VideoFrameBuffer> video_frame_buffer() const;

  const std::shared_ptr<FrameBuffer>& buffer() const { return buffer_; }
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }

  void set_buffer(std::shared_ptr<FrameBuffer> buffer) { buffer_ = std::move(buffer); }
  void set_rotation(VideoRotation rotation) { rotation_ = rotation; }
  void set_rtp_timestamp(std::uint32_t ts) { rtp_timestamp_ = ts; }
  void set_timestamp_us(std::int64_t us) { timestamp_us_ = us; }
  void set_ntp_time_ms(std::int64_t ms) { ntp_time_ms_ = ms; }

 private:
  std::shared_ptr<FrameBuffer> buffer_;
  std::uint32_t rtp_timestamp_ = 0;
  std::int64_t timestamp_us_ = 0;
  std::int64_t ntp_time_ms_ = 0;
  VideoRotation rotation_ = 0;
};

class VideoFrameBuilder {
 public:
  // Takes its own reference; the handle stays with the caller.
  void set_video_frame_buffer(const VideoFrameBuffer& buffer) { frame_.set_buffer(buffer.buffer()); }
  void set_timestamp_us(std::int64_t us) { frame_.set_timestamp_us(us); }
  void set_rotation(VideoRotation rotation) { frame_.set_rotation(rotation); }
  void set_rtp_timestamp(std::uint32_t ts) { frame_.set_rtp_timestamp(ts); }
  // A frame of the current values; null while no buffer was set. The builder
  // stays usable.
  std::unique_ptr<VideoFrame> build() const;

 private:
  VideoFrame frame_;
};

std::unique_ptr<VideoFrameBuilder> new_video_frame_builder();

}  // namespace rtc_bridge
