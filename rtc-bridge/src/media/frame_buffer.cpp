/*
 * Allocates planar video frames and converts between pixel formats with libyuv. A frame's planes
 * lie one after another in a single zeroed block, and the typed buffers are views that share this
 * data. The factories check sizes and strides before allocating and return null on failure. The
 * free conversion functions at the end work on the caller's own memory instead and report libyuv's
 * result code as an error text.
 */
#include <libyuv.h>

#include <cstring>
#include <limits>

#include "rtc_bridge/video_frame.hpp"

namespace rtc_bridge {
namespace impl {

// Strides count samples, and sample_bytes turns them into bytes. On false the earlier storage and
// planes are left as they were. A 640x480 I420 frame with tight strides takes 307200 + 76800 +
// 76800 = 460800 bytes, with its planes at offsets 0, 307200 and 384000.
bool PlanarData::allocate(std::array<int, 4> strides, std::array<int, 4> rows, int sample_bytes) {
  // Sizes are summed in a wide type; a negative stride or row count would wrap.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (strides[i] < 0 || rows[i] < 0 || sample_bytes <= 0) return false;
    total += static_cast<std::int64_t>(strides[i]) * rows[i] * sample_bytes;
    if (total > kMaxFrameBytes) return false;
  }
  // The plane pointers are set after this, since assign() may move the storage; allocating again
  // makes earlier plane pointers invalid.
  storage_.assign(static_cast<std::size_t>(total), 0);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    planes_[i] = strides[i] > 0 ? storage_.data() + offset : nullptr;
    strides_[i] = strides[i];
    offset += static_cast<std::size_t>(strides[i]) * static_cast<std::size_t>(rows[i]) *
              static_cast<std::size_t>(sample_bytes);
  }
  return true;
}

}  // namespace impl

namespace {

// Rounds up without overflowing for the largest ints.
int half(int v) { return v / 2 + (v & 1); }

// Gives a typed view of the same data without copying pixels, or null when the frame has another
// type. The get_ methods rely on this and never convert; to_i420() does.
template <class View>
std::unique_ptr<View> view_if(const std::shared_ptr<impl::FrameData>& d, VideoFrameBufferType t) {
  if (d->type() != t) return nullptr;
  return std::make_unique<View>(d);
}

Converted result(int code) {
  if (code == 0) return tavro::support::Ok{};
  return fail_text("libyuv error: " + std::to_string(code));
}

// Chroma sizes round up so that odd frames keep their last column and row: a 5x5 frame has 3x3
// chroma planes and needs chroma strides of at least 3. Null means bad sizes or a frame above the
// limit.
std::shared_ptr<impl::PlanarData> make_i420(int width, int height, int sy, int su, int sv) {
  // Every row of a plane must fit its stride, or writes run past the block.
  if (width <= 0 || height <= 0 || sy < width || su < half(width) || sv < half(width)) return nullptr;
  auto d = std::make_shared<impl::PlanarData>(VideoFrameBufferType::I420, width, height);
  if (!d->allocate({sy, su, sv, 0}, {height, half(height), half(height), 0})) return nullptr;
  return d;
}

}  // namespace

std::unique_ptr<I420Buffer> VideoFrameBuffer::get_i420() const { return view_if<I420Buffer>(data_, VideoFrameBufferType::I420); }
std::unique_ptr<I420ABuffer> VideoFrameBuffer::get_i420a() const { return view_if<I420ABuffer>(data_, VideoFrameBufferType::I420A); }
std::unique_ptr<I422Buffer> VideoFrameBuffer::get_i422() const { return view_if<I422Buffer>(data_, VideoFrameBufferType::I422); }
std::unique_ptr<I444Buffer> VideoFrameBuffer::get_i444() const { return view_if<I444Buffer>(data_, VideoFrameBufferType::I444); }
std::unique_ptr<I010Buffer> VideoFrameBuffer::get_i010() const { return view_if<I010Buffer>(data_, VideoFrameBufferType::I010); }
std::unique_ptr<NV12Buffer> VideoFrameBuffer::get_nv12() const { return view_if<NV12Buffer>(data_, VideoFrameBufferType::NV12); }

// An I420 frame comes back as a view of the same data, so writes through one are seen in the
// other. Other formats are converted into a new frame with tight strides; null means an
// unsupported type, a failed allocation or a libyuv error.
std::unique_ptr<I420Buffer> VideoFrameBuffer::to_i420() const {
  const auto type = data_->type();
  if (type == VideoFrameBufferType::I420) return std::make_unique<I420Buffer>(data_);
  const int w = width(), h = height();
  auto out = make_i420(w, h, w, half(w), half(w));
  if (!out) return nullptr;
  auto* d = data_.get();
  // Starts as a failure so that a type without a case below ends in null, not in a blank frame.
  int rc = -1;
  switch (type) {
    case VideoFrameBufferType::I420A:
      // Copies only the three colour planes; the alpha plane is dropped.
      rc = libyuv::I420Copy(d->plane(0), d->stride(0), d->plane(1), d->stride(1), d->plane(2), d->stride(2),
                            out->plane(0), out->stride(0), out->plane(1), out->stride(1), out->plane(2),
                            out->stride(2), w, h);
      break;
    case VideoFrameBufferType::I422:
      rc = libyuv::I422ToI420(d->plane(0), d->stride(0), d->plane(1), d->stride(1), d->plane(2), d->stride(2),
                              out->plane(0), out->stride(0), out->plane(1), out->stride(1), out->plane(2),
                              out->stride(2), w, h);
      break;
    case VideoFrameBufferType::I444:
      rc = libyuv::I444ToI420(d->plane(0), d->stride(0), d->plane(1), d->stride(1), d->plane(2), d->stride(2),
                              out->plane(0), out->stride(0), out->plane(1), out->stride(1), out->plane(2),
                              out->stride(2), w, h);
      break;
    case VideoFrameBufferType::I010:
      // Planes are kept as byte pointers, but I010 samples take 16 bits. The strides need no
      // scaling, as libyuv counts them in samples for this format, just as allocate() does.
      rc = libyuv::I010ToI420(reinterpret_cast<const std::uint16_t*>(d->plane(0)), d->stride(0),
                              reinterpret_cast<const std::uint16_t*>(d->plane(1)), d->stride(1),
                              reinterpret_cast<const std::uint16_t*>(d->plane(2)), d->stride(2), out->plane(0),
                              out->stride(0), out->plane(1), out->stride(1), out->plane(2), out->stride(2), w, h);
      break;
    case VideoFrameBufferType::NV12:
      rc = libyuv::NV12ToI420(d->plane(0), d->stride(0), d->plane(1), d->stride(1), out->plane(0), out->stride(0),
                              out->plane(1), out->stride(1), out->plane(2), out->stride(2), w, h);
      break;
    default: break;
  }
  if (rc != 0) return nullptr;
  return std::make_unique<I420Buffer>(out);
}

// The new planes are all zero, which is green in YUV and not black; new_black_i420_buffer() gives
// a black picture.
std::unique_ptr<I420Buffer> new_i420_buffer(int width, int height, int stride_y, int stride_u, int stride_v) {
  auto d = make_i420(width, height, stride_y, stride_u, stride_v);
  return d ? std::make_unique<I420Buffer>(d) : nullptr;
}

std::unique_ptr<I420Buffer> new_black_i420_buffer(int width, int height, int stride_y, int stride_u, int stride_v) {
  auto d = make_i420(width, height, stride_y, stride_u, stride_v);
  if (!d) return nullptr;
  // Chroma is neutral at 128, so zero luma shows as black. Only the visible width is filled;
  // stride padding keeps its zeros.
  libyuv::I420Rect(d->plane(0), d->stride(0), d->plane(1), d->stride(1), d->plane(2), d->stride(2), 0, 0, width,
                   height, 0, 128, 128);
  return std::make_unique<I420Buffer>(d);
}

// The copy gets tight strides whatever the source uses, so padding is not carried over.
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& source) {
  const int w = source.width(), h = source.height();
  auto d = make_i420(w, h, w, half(w), half(w));
  if (!d) return nullptr;
  libyuv::I420Copy(source.data_y(), source.stride_y(), source.data_u(), source.stride_u(), source.data_v(),
                   source.stride_v(), d->plane(0), d->stride(0), d->plane(1), d->stride(1), d->plane(2),
                   d->stride(2), w, h);
  return std::make_unique<I420Buffer>(d);
}

std::unique_ptr<NV12Buffer> new_nv12_buffer(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // The interleaved chroma row is 2 * half(width) bytes, computed wide.
  const std::int64_t uv_stride = 2 * static_cast<std::int64_t>(half(width));
  // A width of 5 gives a chroma row of 2 * 3 = 6 bytes, one more than the luma row. At the largest
  // int width the row would be 2^31 bytes, which no longer fits an int stride.
  if (uv_stride > std::numeric_limits<int>::max()) return nullptr;
  auto d = std::make_shared<impl::PlanarData>(VideoFrameBufferType::NV12, width, height);
  if (!d->allocate({width, static_cast<int>(uv_stride), 0, 0}, {height, half(height), 0, 0})) return nullptr;
  return std::make_unique<NV12Buffer>(d);
}

// libyuv names packed formats by their little-endian word, so ABGR means the bytes R, G, B, A in
// memory and ARGB means B, G, R, A. In this and the following functions the caller must supply
// buffers that fit the strides and sizes, and a negative height makes libyuv flip the picture
// vertically.
Converted abgr_to_i420(const std::uint8_t* src, int src_stride, std::uint8_t* y, int sy, std::uint8_t* u, int su,
                       std::uint8_t* v, int sv, int width, int height) {
  return result(libyuv::ABGRToI420(src, src_stride, y, sy, u, su, v, sv, width, height));
}
Converted argb_to_i420(const std::uint8_t* src, int src_stride, std::uint8_t* y, int sy, std::uint8_t* u, int su,
                       std::uint8_t* v, int sv, int width, int height) {
  return result(libyuv::ARGBToI420(src, src_stride, y, sy, u, su, v, sv, width, height));
}
Converted i420_to_abgr(const std::uint8_t* y, int sy, const std::uint8_t* u, int su, const std::uint8_t* v, int sv,
                       std::uint8_t* dst, int dst_stride, int width, int height) {
  return result(libyuv::I420ToABGR(y, sy, u, su, v, sv, dst, dst_stride, width, height));
}
Converted i420_to_argb(const std::uint8_t* y, int sy, const std::uint8_t* u, int su, const std::uint8_t* v, int sv,
                       std::uint8_t* dst, int dst_stride, int width, int height) {
  return result(libyuv::I420ToARGB(y, sy, u, su, v, sv, dst, dst_stride, width, height));
}
// In memory BGRA is A, R, G, B and the RGBA of the next function is A, B, G, R: alpha comes first
// in both.
Converted i420_to_bgra(const std::uint8_t* y, int sy, const std::uint8_t* u, int su, const std::uint8_t* v, int sv,
                       std::uint8_t* dst, int dst_stride, int width, int height) {
  return result(libyuv::I420ToBGRA(y, sy, u, su, v, sv, dst, dst_stride, width, height));
}
Converted i420_to_rgba(const std::uint8_t* y, int sy, const std::uint8_t* u, int su, const std::uint8_t* v, int sv,
                       std::uint8_t* dst, int dst_stride, int width, int height) {
  return result(libyuv::I420ToRGBA(y, sy, u, su, v, sv, dst, dst_stride, width, height));
}
// `uv` is one plane of alternating U and V bytes, so suv must cover both, while dsu and dsv cover
// one each.
Converted nv12_to_i420(const std::uint8_t* y, int sy, const std::uint8_t* uv, int suv, std::uint8_t* dy, int dsy,
                       std::uint8_t* du, int dsu, std::uint8_t* dv, int dsv, int width, int height) {
  return result(libyuv::NV12ToI420(y, sy, uv, suv, dy, dsy, du, dsu, dv, dsv, width, height));
}

}  // namespace rtc_bridge
