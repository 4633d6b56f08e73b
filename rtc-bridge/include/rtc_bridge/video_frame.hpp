#pragma once
// Frame buffers, their pixel conversions and frames. Buffer objects are thin
// handles over shared data: several may refer to one buffer, and none copies
// pixels unless its operation says so. Conversions use libyuv's BT.601
// limited-range coefficients and fail with "libyuv error: <code>".
#include <cstdint>
#include <memory>

#include "rtc_bridge/errors.hpp"
#include "rtc_bridge/frame_data.hpp"

namespace rtc_bridge {

class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class NV12Buffer;

class VideoFrameBuffer {
 public:
  explicit VideoFrameBuffer(std::shared_ptr<impl::FrameData> data) : data_(std::move(data)) {}
  VideoFrameBufferType buffer_type() const { return data_->type(); }
  int width() const { return data_->width(); }
  int height() const { return data_->height(); }
  // The same data when it is I420 already, else a converted copy; null when
  // the buffer cannot be converted (pre-encoded).
  std::unique_ptr<I420Buffer> to_i420() const;
  // Views of this buffer's own data; null for a buffer of another kind.
  std::unique_ptr<I420Buffer> get_i420() const;
  std::unique_ptr<I420ABuffer> get_i420a() const;
  std::unique_ptr<I422Buffer> get_i422() const;
  std::unique_ptr<I444Buffer> get_i444() const;
  std::unique_ptr<I010Buffer> get_i010() const;
  std::unique_ptr<NV12Buffer> get_nv12() const;
  const std::shared_ptr<impl::FrameData>& data() const { return data_; }

 private:
  std::shared_ptr<impl::FrameData> data_;
};

// Planar views: Y, U, V planes with their strides.
class PlanarView {
 public:
  explicit PlanarView(std::shared_ptr<impl::FrameData> data) : data_(std::move(data)) {}
  VideoFrameBufferType buffer_type() const { return data_->type(); }
  int width() const { return data_->width(); }
  int height() const { return data_->height(); }
  int stride_y() const { return data_->stride(0); }
  int stride_u() const { return data_->stride(1); }
  int stride_v() const { return data_->stride(2); }
  const std::shared_ptr<impl::FrameData>& data() const { return data_; }
  VideoFrameBuffer as_buffer() const { return VideoFrameBuffer(data_); }

 protected:
  std::shared_ptr<impl::FrameData> data_;
};

template <class Sample>
class PlanarViewOf : public PlanarView {
 public:
  using PlanarView::PlanarView;
  Sample* data_y() const { return reinterpret_cast<Sample*>(data_->plane(0)); }
  Sample* data_u() const { return reinterpret_cast<Sample*>(data_->plane(1)); }
  Sample* data_v() const { return reinterpret_cast<Sample*>(data_->plane(2)); }
};

class I420Buffer : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
class I420ABuffer : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
class I422Buffer : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
class I444Buffer : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
// 16-bit samples; strides count samples.
class I010Buffer : public PlanarViewOf<std::uint16_t> {
  using PlanarViewOf::PlanarViewOf;
};
class NV12Buffer : public PlanarView {
 public:
  using PlanarView::PlanarView;
  int stride_uv() const { return data_->stride(1); }
  std::uint8_t* data_y() const { return data_->plane(0); }
  std::uint8_t* data_uv() const { return data_->plane(1); }
};

// Samples are not initialised. Limits: width, height > 0, stride_y >= width,
// chroma strides > 0, the whole size within a signed 32-bit count; null otherwise.
std::unique_ptr<I420Buffer> new_i420_buffer(int width, int height, int stride_y, int stride_u, int stride_v);
// The same, filled black: Y 0, U and V 128.
std::unique_ptr<I420Buffer> new_black_i420_buffer(int width, int height, int stride_y, int stride_u,
                                                  int stride_v);
// A copy with strides width and ceil(width / 2).
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& source);
std::unique_ptr<NV12Buffer> new_nv12_buffer(int width, int height);

using Converted = Fallible<tavro::support::Ok>;
Converted abgr_to_i420(const std::uint8_t* src_abgr, int src_stride_abgr, std::uint8_t* dst_y, int dst_stride_y,
                       std::uint8_t* dst_u, int dst_stride_u, std::uint8_t* dst_v, int dst_stride_v, int width,
                       int height);
Converted argb_to_i420(const std::uint8_t* src_argb, int src_stride_argb, std::uint8_t* dst_y, int dst_stride_y,
                       std::uint8_t* dst_u, int dst_stride_u, std::uint8_t* dst_v, int dst_stride_v, int width,
                       int height);
Converted i420_to_abgr(const std::uint8_t* src_y, int src_stride_y, const std::uint8_t* src_u, int src_stride_u,
                       const std::uint8_t* src_v, int src_stride_v, std::uint8_t* dst_abgr, int dst_stride_abgr,
                       int width, int height);
Converted i420_to_argb(const std::uint8_t* src_y, int src_stride_y, const std::uint8_t* src_u, int src_stride_u,
                       const std::uint8_t* src_v, int src_stride_v, std::uint8_t* dst_argb, int dst_stride_argb,
                       int width, int height);
Converted i420_to_bgra(const std::uint8_t* src_y, int src_stride_y, const std::uint8_t* src_u, int src_stride_u,
                       const std::uint8_t* src_v, int src_stride_v, std::uint8_t* dst_bgra, int dst_stride_bgra,
                       int width, int height);
Converted i420_to_rgba(const std::uint8_t* src_y, int src_stride_y, const std::uint8_t* src_u, int src_stride_u,
                       const std::uint8_t* src_v, int src_stride_v, std::uint8_t* dst_rgba, int dst_stride_rgba,
                       int width, int height);
Converted nv12_to_i420(const std::uint8_t* src_y, int src_stride_y, const std::uint8_t* src_uv, int src_stride_uv,
                       std::uint8_t* dst_y, int dst_stride_y, std::uint8_t* dst_u, int dst_stride_u,
                       std::uint8_t* dst_v, int dst_stride_v, int width, int height);

// Rotation in degrees clockwise: 0, 90, 180 or 270.
class VideoFrame {
 public:
  VideoFrame(std::shared_ptr<impl::FrameData> buffer, std::int64_t timestamp_us, std::int32_t rotation,
             std::uint32_t rtp_timestamp = 0)
      : buffer_(std::move(buffer)), timestamp_us_(timestamp_us), rotation_(rotation), rtp_timestamp_(rtp_timestamp) {}
  std::int32_t rotation() const { return rotation_; }
  std::uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  std::int64_t timestamp_us() const { return timestamp_us_; }
  std::unique_ptr<VideoFrameBuffer> video_frame_buffer() const {
    return std::make_unique<VideoFrameBuffer>(buffer_);
  }
  const std::shared_ptr<impl::FrameData>& buffer() const { return buffer_; }
  int width() const { return buffer_->width(); }
  int height() const { return buffer_->height(); }

 private:
  std::shared_ptr<impl::FrameData> buffer_;
  std::int64_t timestamp_us_;
  std::int32_t rotation_;
  std::uint32_t rtp_timestamp_;
};

class VideoFrameBuilder {
 public:
  void set_video_frame_buffer(const VideoFrameBuffer& buffer) { buffer_ = buffer.data(); }
  void set_timestamp_us(std::int64_t t) { timestamp_us_ = t; }
  void set_rotation(std::int32_t rotation) { rotation_ = rotation; }
  // Null when no buffer was set.
  std::unique_ptr<VideoFrame> build() const {
    if (!buffer_) return nullptr;
    return std::make_unique<VideoFrame>(buffer_, timestamp_us_, rotation_);
  }

 private:
  std::shared_ptr<impl::FrameData> buffer_;
  std::int64_t timestamp_us_ = 0;
  std::int32_t rotation_ = 0;
};

inline std::unique_ptr<VideoFrameBuilder> new_video_frame_builder() { return std::make_unique<VideoFrameBuilder>(); }

}  // namespace rtc_bridge
