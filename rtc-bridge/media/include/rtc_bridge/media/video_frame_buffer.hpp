#pragma once
// The backend's handles on video frame buffers and frames, the creation and
// copying of I420 buffers, and the pixel conversions (libyuv, BT.601 limited
// range). A handle holds one reference to one stack buffer; several handles
// may share a buffer. A kind view is asked only of a buffer of that kind
// (check `buffer_type` first); asked of another kind it is a view of nothing,
// whose accessors answer 0 and null.
#include <cstdint>
#include <memory>
#include <string>

#include "rtc_bridge/media/frame_buffer.hpp"
#include "tavro/support/result.hpp"

namespace rtc_bridge {

class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class NV12Buffer;

class VideoFrameBuffer {
 public:
  explicit VideoFrameBuffer(std::shared_ptr<FrameBuffer> buffer) : buffer_(std::move(buffer)) {}

  std::int32_t buffer_type() const;
  std::int32_t width() const;
  std::int32_t height() const;
  // The same buffer when it is already I420, otherwise a converted copy.
  std::unique_ptr<I420Buffer> to_i420() const;
  std::unique_ptr<I420Buffer> get_i420() const;
  std::unique_ptr<I420ABuffer> get_i420a() const;
  std::unique_ptr<I422Buffer> get_i422() const;
  std::unique_ptr<I444Buffer> get_i444() const;
  std::unique_ptr<I010Buffer> get_i010() const;
  std::unique_ptr<NV12Buffer> get_nv12() const;

  const std::shared_ptr<FrameBuffer>& buffer() const { return buffer_; }

 protected:
  std::shared_ptr<FrameBuffer> buffer_;
};

// Y, U and V planes of 8-bit samples; strides in bytes.
class PlanarView : public VideoFrameBuffer {
 public:
  using VideoFrameBuffer::VideoFrameBuffer;
  std::int32_t stride_y() const { return stride(0); }
  std::int32_t stride_u() const { return stride(1); }
  std::int32_t stride_v() const { return stride(2); }

 protected:
  std::int32_t stride(int plane) const;
  std::uint8_t* data(int plane) const;
};

template <class Sample>
class PlanarViewOf : public PlanarView {
 public:
  using PlanarView::PlanarView;
  Sample* data_y() const { return reinterpret_cast<Sample*>(data(0)); }
  Sample* data_u() const { return reinterpret_cast<Sample*>(data(1)); }
  Sample* data_v() const { return reinterpret_cast<Sample*>(data(2)); }
};

class I420Buffer final : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
class I420ABuffer final : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
class I422Buffer final : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
class I444Buffer final : public PlanarViewOf<std::uint8_t> {
  using PlanarViewOf::PlanarViewOf;
};
// 16-bit samples; strides count samples.
class I010Buffer final : public PlanarViewOf<std::uint16_t> {
  using PlanarViewOf::PlanarViewOf;
};
// A Y plane and one plane of interleaved U, V pairs.
class NV12Buffer final : public PlanarView {
 public:
  using PlanarView::PlanarView;
  std::uint8_t* data_y() const { return data(0); }
  std::uint8_t* data_uv() const { return data(1); }
  std::int32_t stride_uv() const { return stride(1); }
};

// A new I420 buffer; samples not initialised. Outside the limits of
// `valid_i420_layout` the result is a view of nothing.
std::unique_ptr<I420Buffer> new_i420_buffer(std::int32_t width, std::int32_t height, std::int32_t stride_y,
                                            std::int32_t stride_u, std::int32_t stride_v);
// The same, filled black: Y 0, U and V 128.
std::unique_ptr<I420Buffer> new_black_i420_buffer(std::int32_t width, std::int32_t height, std::int32_t stride_y,
                                                  std::int32_t stride_u, std::int32_t stride_v);
// A copy with strides width and ceil(width / 2).
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& source);

// A failed pixel conversion: libyuv's result code.
struct ConversionError {
  std::int32_t code = 0;
  // "libyuv error: <code>"
  std::string message() const;
};
using ConversionResult = tavro::support::Result<void, ConversionError>;

ConversionResult abgr_to_i420(const std::uint8_t* src_abgr, std::int32_t src_stride_abgr, std::uint8_t* dst_y,
                              std::int32_t dst_stride_y, std::uint8_t* dst_u, std::int32_t dst_stride_u,
                              std::uint8_t* dst_v, std::int32_t dst_stride_v, std::int32_t width,
                              std::int32_t height);
ConversionResult argb_to_i420(const std::uint8_t* src_argb, std::int32_t src_stride_argb, std::uint8_t* dst_y,
                              std::int32_t dst_stride_y, std::uint8_t* dst_u, std::int32_t dst_stride_u,
                              std::uint8_t* dst_v, std::int32_t dst_stride_v, std::int32_t width,
                              std::int32_t height);
ConversionResult i420_to_abgr(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_abgr, std::int32_t dst_stride_abgr, std::int32_t width,
                              std::int32_t height);
ConversionResult i420_to_argb(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_argb, std::int32_t dst_stride_argb, std::int32_t width,
                              std::int32_t height);
ConversionResult i420_to_bgra(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_bgra, std::int32_t dst_stride_bgra, std::int32_t width,
                              std::int32_t height);
ConversionResult i420_to_rgba(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_rgba, std::int32_t dst_stride_rgba, std::int32_t width,
                              std::int32_t height);
ConversionResult nv12_to_i420(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_uv,
                              std::int32_t src_stride_uv, std::uint8_t* dst_y, std::int32_t dst_stride_y,
                              std::uint8_t* dst_u, std::int32_t dst_stride_u, std::uint8_t* dst_v,
                              std::int32_t dst_stride_v, std::int32_t width, std::int32_t height);

}  // namespace rtc_bridge
