/*
 * Wraps shared frame buffers in typed views and exposes libyuv colour conversions with a result
 * type. The view getters and the buffer factories return a wrapper object even when there is
 * nothing to wrap, so a caller tests the wrapper's content, not the pointer. Pixel layout and
 * allocation are left to OwnedPlanarBuffer, and conversion between planar formats to
 * FrameBuffer::to_i420. The raw-pointer conversions work on caller-owned memory and check nothing
 * themselves.
 */
#include "rtc_bridge/media/video_frame_buffer.hpp"

#include <libyuv.h>

#include <fmt/format.h>

#include "rtc_bridge/media/video_frame.hpp"

namespace rtc_bridge {
namespace {

// Reinterprets without converting: the view shares the buffer when the type matches exactly, and
// otherwise wraps null.
template <class View>
std::unique_ptr<View> view_if(const std::shared_ptr<FrameBuffer>& buffer, VideoFrameBufferType want) {
  if (buffer && buffer->type() == want) return std::make_unique<View>(buffer);
  return std::make_unique<View>(nullptr);
}

// libyuv reports success as 0; any other code is kept in the error so that message() can print it.
ConversionResult check(int rc) {
  if (rc == 0) return tavro::support::Ok{};
  return tavro::support::err(ConversionError{rc});
}

}  // namespace

// A wrapper around null answers 0 here, as it does for width and height, so these queries need no
// check beforehand.
std::int32_t VideoFrameBuffer::buffer_type() const {
  return buffer_ ? static_cast<std::int32_t>(buffer_->type()) : 0;
}
std::int32_t VideoFrameBuffer::width() const { return buffer_ ? buffer_->width() : 0; }
std::int32_t VideoFrameBuffer::height() const { return buffer_ ? buffer_->height() : 0; }

// May convert pixels, unlike the get_ functions below. An I420 or I420A source is shared rather
// than copied, so an I420Buffer obtained here can still report the type I420A.
std::unique_ptr<I420Buffer> VideoFrameBuffer::to_i420() const {
  return std::make_unique<I420Buffer>(buffer_ ? buffer_->to_i420() : nullptr);
}

// Matches I420 only; an I420A buffer yields an empty view here and has to be fetched with
// get_i420a.
std::unique_ptr<I420Buffer> VideoFrameBuffer::get_i420() const {
  return view_if<I420Buffer>(buffer_, VideoFrameBufferType::I420);
}
std::unique_ptr<I420ABuffer> VideoFrameBuffer::get_i420a() const {
  return view_if<I420ABuffer>(buffer_, VideoFrameBufferType::I420A);
}
std::unique_ptr<I422Buffer> VideoFrameBuffer::get_i422() const {
  return view_if<I422Buffer>(buffer_, VideoFrameBufferType::I422);
}
std::unique_ptr<I444Buffer> VideoFrameBuffer::get_i444() const {
  return view_if<I444Buffer>(buffer_, VideoFrameBufferType::I444);
}
std::unique_ptr<I010Buffer> VideoFrameBuffer::get_i010() const {
  return view_if<I010Buffer>(buffer_, VideoFrameBufferType::I010);
}
std::unique_ptr<NV12Buffer> VideoFrameBuffer::get_nv12() const {
  return view_if<NV12Buffer>(buffer_, VideoFrameBufferType::NV12);
}

// Returns 0 when there is no buffer or it has no planar access. For 16-bit buffers made by
// OwnedPlanarBuffer::make the stride counts samples, so the next row lies 2 * stride bytes further
// on.
std::int32_t PlanarView::stride(int plane) const {
  const PlanarFrameBuffer* p = buffer_ ? buffer_->planar() : nullptr;
  return p ? p->stride(plane) : 0;
}

// Gives a raw pointer into the shared pixels, which does not keep them alive. The planar object
// decides which indexes exist; OwnedPlanarBuffer returns null for one out of range.
std::uint8_t* PlanarView::data(int plane) const {
  const PlanarFrameBuffer* p = buffer_ ? buffer_->planar() : nullptr;
  return p ? p->plane(plane) : nullptr;
}

// The pixels start uninitialised and must be written before use. Strides that valid_i420_layout
// rejects give a wrapper around null.
std::unique_ptr<I420Buffer> new_i420_buffer(std::int32_t width, std::int32_t height, std::int32_t stride_y,
                                            std::int32_t stride_u, std::int32_t stride_v) {
  return std::make_unique<I420Buffer>(OwnedPlanarBuffer::i420(width, height, stride_y, stride_u, stride_v));
}

// Same layout rules as new_i420_buffer, but with defined picture content. Only the visible width
// of each row is filled, so padding up to the stride stays uninitialised.
std::unique_ptr<I420Buffer> new_black_i420_buffer(std::int32_t width, std::int32_t height, std::int32_t stride_y,
                                                  std::int32_t stride_u, std::int32_t stride_v) {
  auto buffer = OwnedPlanarBuffer::i420(width, height, stride_y, stride_u, stride_v);
  if (buffer) buffer->fill_black();
  return std::make_unique<I420Buffer>(std::move(buffer));
}

// Makes an independent copy, which is what a caller needs before changing pixels that to_i420 may
// have shared.
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& source) {
  // I420A is accepted because to_i420 can hand one out as an I420Buffer. Its first three planes
  // match I420, and alpha is left behind.
  if (source.buffer_type() != static_cast<std::int32_t>(VideoFrameBufferType::I420) &&
      source.buffer_type() != static_cast<std::int32_t>(VideoFrameBufferType::I420A)) {
    return std::make_unique<I420Buffer>(nullptr);
  }
  // The copy gets strides derived from its own size, so padding in the source rows is not carried
  // over and the two strides may differ.
  auto copy = OwnedPlanarBuffer::i420(source.width(), source.height());
  if (copy) {
    libyuv::I420Copy(source.data_y(), source.stride_y(), source.data_u(), source.stride_u(), source.data_v(),
                     source.stride_v(), copy->plane(0), copy->stride(0), copy->plane(1), copy->stride(1),
                     copy->plane(2), copy->stride(2), source.width(), source.height());
  }
  return std::make_unique<I420Buffer>(std::move(copy));
}

std::string ConversionError::message() const { return fmt::format("libyuv error: {}", code); }

// libyuv names formats by little-endian word order, so ABGR means the bytes R, G, B, A in memory.
// The destination chroma planes need (width + 1) / 2 by (height + 1) / 2 samples: a 5x3 picture
// needs 3x2 in each.
ConversionResult abgr_to_i420(const std::uint8_t* src_abgr, std::int32_t src_stride_abgr, std::uint8_t* dst_y,
                              std::int32_t dst_stride_y, std::uint8_t* dst_u, std::int32_t dst_stride_u,
                              std::uint8_t* dst_v, std::int32_t dst_stride_v, std::int32_t width,
                              std::int32_t height) {
  return check(libyuv::ABGRToI420(src_abgr, src_stride_abgr, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                                  dst_stride_v, width, height));
}

// ARGB here means the bytes B, G, R, A in memory. As in the other wrappers, height is passed on
// unchanged, and libyuv treats a negative one as a request to flip the picture vertically.
ConversionResult argb_to_i420(const std::uint8_t* src_argb, std::int32_t src_stride_argb, std::uint8_t* dst_y,
                              std::int32_t dst_stride_y, std::uint8_t* dst_u, std::int32_t dst_stride_u,
                              std::uint8_t* dst_v, std::int32_t dst_stride_v, std::int32_t width,
                              std::int32_t height) {
  return check(libyuv::ARGBToI420(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                                  dst_stride_v, width, height));
}

// Writes R, G, B, A in memory, four bytes per pixel, so dst_stride_abgr must be at least width *
// 4: 2560 for a width of 640.
ConversionResult i420_to_abgr(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_abgr, std::int32_t dst_stride_abgr, std::int32_t width,
                              std::int32_t height) {
  return check(libyuv::I420ToABGR(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_abgr,
                                  dst_stride_abgr, width, height));
}

// Writes B, G, R, A in memory. I420 has no alpha, so libyuv fills that byte as opaque.
ConversionResult i420_to_argb(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_argb, std::int32_t dst_stride_argb, std::int32_t width,
                              std::int32_t height) {
  return check(libyuv::I420ToARGB(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_argb,
                                  dst_stride_argb, width, height));
}

// Writes A, R, G, B in memory, with alpha first; picking this in place of i420_to_argb shifts
// every channel.
ConversionResult i420_to_bgra(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_bgra, std::int32_t dst_stride_bgra, std::int32_t width,
                              std::int32_t height) {
  return check(libyuv::I420ToBGRA(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_bgra,
                                  dst_stride_bgra, width, height));
}

// Writes A, B, G, R in memory, the exact reverse of i420_to_abgr.
ConversionResult i420_to_rgba(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_u,
                              std::int32_t src_stride_u, const std::uint8_t* src_v, std::int32_t src_stride_v,
                              std::uint8_t* dst_rgba, std::int32_t dst_stride_rgba, std::int32_t width,
                              std::int32_t height) {
  return check(libyuv::I420ToRGBA(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_rgba,
                                  dst_stride_rgba, width, height));
}

// Splits the interleaved plane, where U comes before V, into two planes. A source row holds two
// bytes per pair, so width 5 needs src_stride_uv of at least 6.
ConversionResult nv12_to_i420(const std::uint8_t* src_y, std::int32_t src_stride_y, const std::uint8_t* src_uv,
                              std::int32_t src_stride_uv, std::uint8_t* dst_y, std::int32_t dst_stride_y,
                              std::uint8_t* dst_u, std::int32_t dst_stride_u, std::uint8_t* dst_v,
                              std::int32_t dst_stride_v, std::int32_t width, std::int32_t height) {
  return check(libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u,
                                  dst_stride_u, dst_v, dst_stride_v, width, height));
}

// Creates a new wrapper on each call around the frame's buffer, so two calls give different
// wrapper objects.
std::unique_ptr<VideoFrameBuffer> VideoFrame::video_frame_buffer() const {
  return std::make_unique<VideoFrameBuffer>(buffer_);
}

// A frame without a buffer is refused with a null pointer, unlike the factories above that return
// an empty wrapper. The method is const and copies frame_, so the builder keeps its settings and
// can build again.
std::unique_ptr<VideoFrame> VideoFrameBuilder::build() const {
  if (!frame_.buffer()) return nullptr;
  return std::make_unique<VideoFrame>(frame_);
}

std::unique_ptr<VideoFrameBuilder> new_video_frame_builder() { return std::make_unique<VideoFrameBuilder>(); }

}  // namespace rtc_bridge
