// Pixel checks and conversions of pushed video frames to I420.
#include <algorithm>
#include <cstring>
#include <vector>

#include "qev/rtc_native/video.hpp"

namespace qev::rtc::native {
namespace {

// Rounds up, so an odd side keeps a chroma sample for its last pixel: 5 gives 3. In 64 bits the +
// 1 cannot overflow for a 32-bit side.
std::uint64_t half(std::uint64_t v) { return (v + 1) / 2; }

bool side_ok(std::uint32_t v) { return v >= 1 && v <= kMaxVideoSide; }

// Rows are asked for without padding: width 641 gives strides 641, 321 and 321.
std::unique_ptr<rtc_bridge::I420Buffer> new_buffer(std::uint32_t width, std::uint32_t height) {
  const int w = static_cast<int>(width);
  const int c = static_cast<int>(half(width));
  return rtc_bridge::new_i420_buffer(w, static_cast<int>(height), w, c, c);
}

}  // namespace

// Converts four-byte pixels, with selector 0 or 1 choosing the byte order. Bad sizes, a null
// pointer, too little data and a failed conversion all return null.
std::unique_ptr<rtc_bridge::I420Buffer> packed_to_i420(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                                       const std::uint8_t* bytes, std::size_t length,
                                                       std::uint8_t selector) {
  if (!side_ok(width) || !side_ok(height) || selector > 1 || !bytes) return nullptr;
  const std::uint64_t row = std::uint64_t{width} * 4;
  // Rows may be padded but not overlap, and the converter takes the stride as an int.
  if (stride < row || stride >= (std::uint64_t{1} << 31)) return nullptr;
  // The last row needs no padding. Width 2, height 3 and stride 12 need 8 + 12 * 2 = 32 bytes, not
  // 36.
  if (length < row + std::uint64_t{stride} * (height - 1)) return nullptr;
  // A short last row (or a stride x height beyond 32 bits) is copied tight
  // first: the converter may read whole strides.
  std::vector<std::uint8_t> tight;
  const std::uint8_t* src = bytes;
  std::uint64_t src_stride = stride;
  const std::uint64_t full = std::uint64_t{stride} * height;
  // In that example 36 is more than the 32 bytes given, so the rows are packed into 24 bytes with
  // stride 8.
  if (full > 0xFFFFFFFFull || full > length) {
    tight.resize(row * height);
    for (std::uint32_t y = 0; y < height; ++y)
      std::memcpy(tight.data() + row * y, bytes + std::uint64_t{stride} * y, row);
    src = tight.data();
    src_stride = row;
  }
  auto out = new_buffer(width, height);
  if (!out) return nullptr;
  auto convert = selector == 0 ? rtc_bridge::argb_to_i420 : rtc_bridge::abgr_to_i420;
  auto done = convert(src, static_cast<int>(src_stride), out->data_y(), out->stride_y(), out->data_u(), out->stride_u(),
                      out->data_v(), out->stride_v(), static_cast<int>(width), static_cast<int>(height));
  if (!done) return nullptr;
  return out;
}

// Returns null for a bad size, missing or short data, or a format not handled below. The packed
// formats branch off first because their stride is measured against four bytes per pixel, not one.
std::unique_ptr<rtc_bridge::I420Buffer> camera_to_i420(const CameraFrame& frame) {
  if (!side_ok(frame.width) || !side_ok(frame.height) || !frame.bytes) return nullptr;
  const auto& bytes = *frame.bytes;
  const std::uint64_t stride = frame.stride;
  const std::uint64_t height = frame.height;
  if (frame.format == kPixelBgra || frame.format == kPixelRgba)
    return packed_to_i420(frame.width, frame.height, frame.stride, bytes.data(), bytes.size(), frame.format);
  if (stride < frame.width || stride >= (std::uint64_t{1} << 31)) return nullptr;  // overlapping rows; int strides
  if (frame.format == kPixelI420) {
    // The frame carries one stride, so the chroma stride is derived from it. Stride 6 and height 5
    // give chroma rows of 3 bytes and planes of 3 * 3 = 9 bytes, 30 + 18 = 48 in all.
    const std::uint64_t chroma_stride = half(stride);
    const std::uint64_t chroma = chroma_stride * half(height);
    // Unlike the packed formats, each plane must be complete, including the padding of its last
    // row.
    if (bytes.size() < stride * height + 2 * chroma) return nullptr;
    auto out = new_buffer(frame.width, frame.height);
    if (!out) return nullptr;
    const std::uint8_t* y = bytes.data();
    const std::uint8_t* u = y + stride * height;
    const std::uint8_t* v = u + chroma;
    // Copied row by row, because the source and the new buffer may have different strides.
    for (std::uint64_t r = 0; r < height; ++r)
      std::memcpy(out->data_y() + r * out->stride_y(), y + r * stride, frame.width);
    const std::uint64_t cw = half(frame.width);
    for (std::uint64_t r = 0; r < half(height); ++r) {
      std::memcpy(out->data_u() + r * out->stride_u(), u + r * chroma_stride, cw);
      std::memcpy(out->data_v() + r * out->stride_v(), v + r * chroma_stride, cw);
    }
    return out;
  }
  if (frame.format == kPixelNv12) {
    // The chroma samples are interleaved in one plane with the luma stride and half the rows:
    // 640x480 without padding needs 307200 + 153600 = 460800 bytes.
    if (bytes.size() < stride * height + stride * half(height)) return nullptr;
    auto out = new_buffer(frame.width, frame.height);
    if (!out) return nullptr;
    const std::uint8_t* y = bytes.data();
    auto done = rtc_bridge::nv12_to_i420(y, static_cast<int>(stride), y + stride * height, static_cast<int>(stride),
                                         out->data_y(), out->stride_y(), out->data_u(), out->stride_u(), out->data_v(),
                                         out->stride_v(), static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (!done) return nullptr;
    return out;
  }
  return nullptr;
}

}  // namespace qev::rtc::native
