// Captured images, the shared frame record and the capture status texts.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qev/capture/frame.hpp"

namespace qev::capture {

using tavro::support::err;

// Gives capture outcomes their stable text codes and builds the two checked pixel holders of the
// capture path. A CaptureImage owns packed four-byte pixels and starts out through create, which
// ties its sizes to its data, so cropping can work from width and height alone. A CapturedFrame
// shares its bytes with other holders and is refused when stride, height and format need more than
// the buffer has.
std::string CaptureStatus::text() const {
  switch (kind) {
    case Kind::Stopped: return "stopped";
    case Kind::SourceUnavailable: return "source-unavailable";
    case Kind::Busy: return "busy";
    case Kind::Failed: return code;
  }
  return code;
}

// Some kinds share a code, so a code cannot be turned back into its kind. A Message loses its
// wording here; CaptureError::text keeps it.
std::string_view capture_error_code(const CaptureError& error) {
  switch (error.kind) {
    case CaptureErrorKind::NoDisplay: return "no-display";
    case CaptureErrorKind::DisplayUnreachable: return "display-unreachable";
    case CaptureErrorKind::ProtocolError:
    case CaptureErrorKind::Message: return "x11-protocol-error";
    case CaptureErrorKind::UnsupportedVisual: return "x11-unsupported-visual";
    case CaptureErrorKind::ConnectionLost: return "x11-connection-lost";
    case CaptureErrorKind::UnknownWindow:
    case CaptureErrorKind::UnknownMonitor: return "unknown-source";
    case CaptureErrorKind::CurtainRefusesMonitor: return "curtain-refuses-monitor";
    case CaptureErrorKind::Busy: return "busy";
    case CaptureErrorKind::FrameTooLarge: return "frame-too-large";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "x11-protocol-error";
}

std::string CaptureError::text() const {
  if (kind == CaptureErrorKind::Message) return message;
  return std::string(capture_error_code(*this));
}

Result<CaptureImage, CaptureError> CaptureImage::create(std::uint32_t width, std::uint32_t height,
                                                        std::vector<std::uint8_t> pixels) {
  if (width == 0 || height == 0) return err(CaptureError::msg("empty image"));
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the pixel limit.
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count > kMaxImagePixels) return err(CaptureError::too_large());
  if (pixels.size() != count * 4) return err(CaptureError::msg("image size does not match its data"));
  return CaptureImage(width, height, std::move(pixels));
}

std::optional<CaptureImage> CaptureImage::crop(std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                               std::uint32_t h) const {
  if (x >= width_ || y >= height_ || w == 0 || h == 0) return std::nullopt;
  // Cannot wrap, as the origin was checked to lie inside: at x = 90 in a 100 pixel wide image, a
  // width of 20 becomes 10.
  w = std::min(w, width_ - x);
  h = std::min(h, height_ - y);
  if (x == 0 && y == 0 && w == width_ && h == height_) return *this;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  const std::size_t row_bytes = std::size_t{w} * 4;
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::size_t from = (std::size_t{y + row} * width_ + x) * 4;
    // An image whose pixels were taken keeps its sizes but not its bytes; this stops the copy from
    // reading past them.
    if (from + row_bytes > pixels_.size()) return std::nullopt;
    std::memcpy(out.data() + row * row_bytes, pixels_.data() + from, row_bytes);
  }
  return CaptureImage(w, h, std::move(out));
}

namespace {
// Copies single pixels until the target is 16-byte aligned, then four at a time, then the rest
// singly. With the target 8 bytes past a boundary, 7 pixels go as 2, 4 and 1.
void copy_opaque(const std::uint8_t* __restrict from, std::uint8_t* __restrict to, std::uint64_t pixels) {
  auto one = [&](std::uint64_t i) {
    std::uint32_t px;
    std::memcpy(&px, from + 4 * i, 4);
    px |= 0xff000000u;
    std::memcpy(to + 4 * i, &px, 4);
  };
  std::uint64_t i = 0;
#if defined(__SSE2__)
  // The streaming store faults on an unaligned address. A target that is not even 4-byte aligned
  // never gets there, and the whole row is copied singly.
  for (; i < pixels && reinterpret_cast<std::uintptr_t>(to + 4 * i) % 16 != 0; ++i) one(i);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= pixels; i += 4)
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 4 * i),
                     _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i)), alpha));
#endif
  for (; i < pixels; ++i) one(i);
}
}  // namespace

// Nothing is bounds-checked: the source must hold a full row at each pitch step, the target rows *
// width * 4 bytes, and the two must not overlap.
void copy_opaque_rows(const std::uint8_t* from, std::uint64_t pitch, std::uint8_t* to, std::uint32_t width,
                      std::uint32_t rows) {
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  for (std::uint64_t row = 0; row < rows; ++row) copy_opaque(from + row * pitch, to + row * row_bytes, width);
#if defined(__SSE2__)
  _mm_sfence();  // the streamed stores are seen before the frame is handed on
#endif
}

void CaptureImage::set_opaque() {
  for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
}

std::optional<CapturedFrame> CapturedFrame::create(
    std::shared_ptr<const std::vector<std::uint8_t>> pixels, std::uint32_t width,
    std::uint32_t height, std::uint64_t capture_time, std::uint32_t stride, std::uint8_t format) {
  if (!pixels || width == 0 || height == 0 || format > 3) return std::nullopt;
  const std::uint64_t h = height;
  const std::uint64_t s = stride;
  std::uint64_t need = 0;
  if (format <= 1) {
    if (s < std::uint64_t{width} * 4) return std::nullopt;
    need = h * s;
  } else {
    if (s < width) return std::nullopt;
    // Chroma rows round up for odd heights. With stride 6 and height 3, format 2 needs 18 + 2 * 3
    // * 2 = 30 bytes and format 3 needs 18 + 6 * 2 = 30.
    const std::uint64_t ch = (h + 1) / 2;
    need = format == 2 ? h * s + 2 * ((s + 1) / 2) * ch : h * s + s * ch;
  }
  if (pixels->size() < need) return std::nullopt;
  CapturedFrame f;
  f.pixels_ = std::move(pixels);
  f.width_ = width;
  f.height_ = height;
  f.capture_time_ = capture_time;
  f.stride_ = stride;
  f.format_ = format;
  return f;
}

}  // namespace qev::capture
