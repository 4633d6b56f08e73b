/*
 * Owns planar pixel memory and converts, crops and scales it through libyuv. OwnedPlanarBuffer
 * puts all planes in one aligned block and finds them by offset, with strides and sizes worked out
 * by its factories i420 and make. FrameBuffer::to_i420 is the common route to 8-bit 4:2:0, and
 * crop_and_scale goes through it before sampling. Unusable dimensions and failed conversions come
 * back as null, while a failed allocation of pixel memory throws.
 */
#include "rtc_bridge/media/frame_buffer.hpp"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>

namespace rtc_bridge {
namespace {

// Alignment in bytes of the start of each pixel block; later planes follow directly and may start
// at unaligned addresses.
constexpr std::size_t kAlignment = 64;

bool is_16_bit(VideoFrameBufferType t) {
  return t == VideoFrameBufferType::I010 || t == VideoFrameBufferType::I210 || t == VideoFrameBufferType::I410;
}

}  // namespace

// OwnedPlanarBuffer::plane uses this count as its bounds check, so a new format must be listed
// here before its planes can be reached. Native has no planes to address.
int PlanarFrameBuffer::plane_count() const {
  switch (type()) {
    case VideoFrameBufferType::NV12:
      return 2;
    case VideoFrameBufferType::I420A:
      return 4;
    case VideoFrameBufferType::Native:
      return 0;
    case VideoFrameBufferType::I420:
    case VideoFrameBufferType::I422:
    case VideoFrameBufferType::I444:
    case VideoFrameBufferType::I010:
    case VideoFrameBufferType::I210:
    case VideoFrameBufferType::I410:
      return 3;
  }
  return 0;
}

// Rounds up so an odd last column keeps its chroma: width 5 gives 3. For NV12 this counts U/V
// pairs, so a row takes twice as many bytes.
int PlanarFrameBuffer::chroma_width() const {
  switch (type()) {
    case VideoFrameBufferType::I444:
    case VideoFrameBufferType::I410:
      return width();
    case VideoFrameBufferType::Native:
    case VideoFrameBufferType::I420:
    case VideoFrameBufferType::I420A:
    case VideoFrameBufferType::I422:
    case VideoFrameBufferType::I010:
    case VideoFrameBufferType::I210:
    case VideoFrameBufferType::NV12:
      return (width() + 1) / 2;
  }
  return 0;
}

// Only formats with vertical subsampling halve the height, again rounding up: height 3 gives 2
// chroma rows. I422 and I210 halve the width but keep every row.
int PlanarFrameBuffer::chroma_height() const {
  switch (type()) {
    case VideoFrameBufferType::I422:
    case VideoFrameBufferType::I444:
    case VideoFrameBufferType::I210:
    case VideoFrameBufferType::I410:
      return height();
    case VideoFrameBufferType::Native:
    case VideoFrameBufferType::I420:
    case VideoFrameBufferType::I420A:
    case VideoFrameBufferType::I010:
    case VideoFrameBufferType::NV12:
      return (height() + 1) / 2;
  }
  return 0;
}

// Guards the unsigned size arithmetic in OwnedPlanarBuffer::i420, which casts these values to
// size_t and relies on them being positive.
bool valid_i420_layout(int width, int height, int stride_y, int stride_u, int stride_v) {
  if (width <= 0 || height <= 0 || stride_y < width || stride_u <= 0 || stride_v <= 0) return false;
  const std::int64_t half = (static_cast<std::int64_t>(height) + 1) / 2;
  // Computed in 64 bits because the products can exceed 32. For 1280x720 with strides 1280, 640
  // and 640 this is 921600 + 1280 * 360 = 1382400 bytes.
  const std::int64_t total = static_cast<std::int64_t>(stride_y) * height +
                             (static_cast<std::int64_t>(stride_u) + stride_v) * half;
  return total <= std::numeric_limits<std::int32_t>::max();
}

// Lays the planes end to end. Sizes of 15, 6 and 6 bytes give offsets 0, 15 and 21 and a total of
// 27. The pixel memory is not initialised.
OwnedPlanarBuffer::OwnedPlanarBuffer(VideoFrameBufferType type, int width, int height, const int (&strides)[4],
                                     const std::size_t (&plane_bytes)[4])
    : type_(type), width_(width), height_(height) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    strides_[i] = strides[i];
    offsets_[i] = total;
    total += plane_bytes[i];
  }
  // aligned_alloc wants a size that is a multiple of the alignment. Adding a full kAlignment
  // always goes to the next multiple, so 27 becomes 64, 128 becomes 192, and even a total of 0
  // requests 64 bytes.
  const std::size_t rounded = (total + kAlignment) / kAlignment * kAlignment;
  memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
  if (!memory_) throw std::bad_alloc();
}

// Gives a writable pointer even from a const buffer. The pointer is borrowed and is valid only
// while this buffer lives.
std::uint8_t* OwnedPlanarBuffer::plane(int index) const {
  if (index < 0 || index >= plane_count()) return nullptr;
  return memory_.get() + offsets_[static_cast<std::size_t>(index)];
}

// Accepts caller-chosen strides, so rows may carry padding. A rejected layout returns null,
// whereas running out of memory throws from the constructor.
std::shared_ptr<OwnedPlanarBuffer> OwnedPlanarBuffer::i420(int width, int height, int stride_y, int stride_u,
                                                           int stride_v) {
  if (!valid_i420_layout(width, height, stride_y, stride_u, stride_v)) return nullptr;
  const std::size_t half = static_cast<std::size_t>((height + 1) / 2);
  const int strides[4] = {stride_y, stride_u, stride_v, 0};
  const std::size_t bytes[4] = {static_cast<std::size_t>(stride_y) * static_cast<std::size_t>(height),
                                static_cast<std::size_t>(stride_u) * half, static_cast<std::size_t>(stride_v) * half,
                                0};
  return std::make_shared<OwnedPlanarBuffer>(VideoFrameBufferType::I420, width, height, strides, bytes);
}

// Builds tightly packed planes for any format except Native. Strides count samples and the byte
// sizes count bytes, which differ for the 16-bit formats: I010 at 4x4 has strides 4, 2, 2 but
// plane sizes 32, 8, 8.
std::shared_ptr<OwnedPlanarBuffer> OwnedPlanarBuffer::make(VideoFrameBufferType type, int width, int height) {
  if (width <= 0 || height <= 0 || type == VideoFrameBufferType::Native) return nullptr;
  const int sample = is_16_bit(type) ? 2 : 1;
  const bool full_w = type == VideoFrameBufferType::I444 || type == VideoFrameBufferType::I410;
  const bool full_h = type == VideoFrameBufferType::I444 || type == VideoFrameBufferType::I410 ||
                      type == VideoFrameBufferType::I422 || type == VideoFrameBufferType::I210;
  const int cw = full_w ? width : (width + 1) / 2;
  const int ch = full_h ? height : (height + 1) / 2;
  int strides[4] = {width, cw, cw, 0};
  std::size_t bytes[4] = {};
  if (type == VideoFrameBufferType::NV12) {
    // U and V share one interleaved plane, so its rows are two bytes per pair. At 5x3 the stride
    // is 6 with 2 rows, 12 bytes in all.
    strides[1] = cw * 2;
    strides[2] = 0;
    bytes[0] = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    bytes[1] = static_cast<std::size_t>(strides[1]) * static_cast<std::size_t>(ch);
  } else {
    bytes[0] = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sample;
    bytes[1] = bytes[2] = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * sample;
    if (type == VideoFrameBufferType::I420A) {
      // Alpha is stored at full resolution, the same size as luma.
      strides[3] = width;
      bytes[3] = bytes[0];
    }
  }
  return std::make_shared<OwnedPlanarBuffer>(type, width, height, strides, bytes);
}

// Black is luma 0 with both chroma planes at their neutral value 128; zeroed chroma would show as
// a strong green. Formats other than I420 are left as they are.
void OwnedPlanarBuffer::fill_black() {
  if (type_ != VideoFrameBufferType::I420) return;
  libyuv::I420Rect(plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), 0, 0, width_, height_, 0, 128, 128);
}

std::shared_ptr<FrameBuffer> FrameBuffer::to_i420() {
  const PlanarFrameBuffer* p = planar();
  if (!p) return nullptr;
  const VideoFrameBufferType t = type();
  // Returns the same object without copying, so writes through the result change this buffer too.
  // An I420A buffer keeps its type and alpha plane, and callers see I420A rather than I420.
  if (t == VideoFrameBufferType::I420 || t == VideoFrameBufferType::I420A) return shared_from_this();
  auto out = OwnedPlanarBuffer::i420(width(), height());
  if (!out) return nullptr;
  // Starts as a failure so that formats without a conversion below, I210 and I410, end up
  // returning null.
  int rc = -1;
  switch (t) {
    case VideoFrameBufferType::NV12:
      rc = libyuv::NV12ToI420(p->plane(0), p->stride(0), p->plane(1), p->stride(1), out->plane(0), out->stride(0),
                              out->plane(1), out->stride(1), out->plane(2), out->stride(2), width(), height());
      break;
    case VideoFrameBufferType::I422:
      rc = libyuv::I422ToI420(p->plane(0), p->stride(0), p->plane(1), p->stride(1), p->plane(2), p->stride(2),
                              out->plane(0), out->stride(0), out->plane(1), out->stride(1), out->plane(2),
                              out->stride(2), width(), height());
      break;
    case VideoFrameBufferType::I444:
      rc = libyuv::I444ToI420(p->plane(0), p->stride(0), p->plane(1), p->stride(1), p->plane(2), p->stride(2),
                              out->plane(0), out->stride(0), out->plane(1), out->stride(1), out->plane(2),
                              out->stride(2), width(), height());
      break;
    case VideoFrameBufferType::I010:
      // libyuv takes 16-bit strides in samples, matching how make stores them, so only the
      // pointers need a cast.
      rc = libyuv::I010ToI420(reinterpret_cast<const std::uint16_t*>(p->plane(0)), p->stride(0),
                              reinterpret_cast<const std::uint16_t*>(p->plane(1)), p->stride(1),
                              reinterpret_cast<const std::uint16_t*>(p->plane(2)), p->stride(2), out->plane(0),
                              out->stride(0), out->plane(1), out->stride(1), out->plane(2), out->stride(2), width(),
                              height());
      break;
    case VideoFrameBufferType::Native:
    case VideoFrameBufferType::I420:
    case VideoFrameBufferType::I420A:
    case VideoFrameBufferType::I210:
    case VideoFrameBufferType::I410:
      break;
  }
  if (rc != 0) return nullptr;
  return out;
}

// Crops by moving the plane pointers into the source, then scales straight into a new buffer, so
// no intermediate cropped copy is made. Alpha is not carried over.
std::shared_ptr<FrameBuffer> FrameBuffer::crop_and_scale(int x, int y, int w, int h, int scaled_w, int scaled_h) {
  auto source = to_i420();
  if (!source) return nullptr;
  const PlanarFrameBuffer* p = source->planar();
  // Checked before x and y are rounded down; rounding can only move the window left or up by one,
  // so it still fits.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width() || y + h > height()) return nullptr;
  auto out = OwnedPlanarBuffer::i420(scaled_w, scaled_h);
  if (!out) return nullptr;
  // Chroma offsets round down to even luma positions so the planes stay aligned.
  x &= ~1;
  y &= ~1;
  // With x = 5 and y = 3 the window starts at luma (4, 2) and chroma (2, 1), which name the same
  // picture position.
  const std::uint8_t* src_y = p->plane(0) + static_cast<std::ptrdiff_t>(y) * p->stride(0) + x;
  const std::uint8_t* src_u = p->plane(1) + static_cast<std::ptrdiff_t>(y / 2) * p->stride(1) + x / 2;
  const std::uint8_t* src_v = p->plane(2) + static_cast<std::ptrdiff_t>(y / 2) * p->stride(2) + x / 2;
  if (libyuv::I420Scale(src_y, p->stride(0), src_u, p->stride(1), src_v, p->stride(2), w, h, out->plane(0),
                        out->stride(0), out->plane(1), out->stride(1), out->plane(2), out->stride(2), scaled_w,
                        scaled_h, libyuv::kFilterBox) != 0) {
    return nullptr;
  }
  return out;
}

// The result is a borrowed pointer that `buffer` must outlive. Native covers more than encoded
// frames as far as the type tag goes, so the dynamic_cast decides and gives null for other
// classes.
EncodedVideoFrameBuffer* as_encoded(const std::shared_ptr<FrameBuffer>& buffer) {
  if (!buffer || buffer->type() != VideoFrameBufferType::Native) return nullptr;
  return dynamic_cast<EncodedVideoFrameBuffer*>(buffer.get());
}

}  // namespace rtc_bridge
