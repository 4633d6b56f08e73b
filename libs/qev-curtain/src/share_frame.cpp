// The frame check before the gate, and the curtain's application list.
#include "qev/curtain/gate.hpp"

namespace qev::curtain {

using tavro::support::err;

// Turns raw pixels into a frame with checked size, stride and buffer length, lets a caller place
// it on the desktop, and picks the curtain's application list.
std::string_view text(ShareFrameError e) {
  switch (e) {
    case ShareFrameError::EmptySize: return "frame has an empty size";
    case ShareFrameError::TooLarge: return "frame is too large";
    case ShareFrameError::StrideTooSmall: return "frame stride is too small";
    case ShareFrameError::PixelsTooShort: return "frame pixels are too short";
    case ShareFrameError::EmptyRegion: return "frame region is empty";
  }
  return "frame is invalid";
}

Result<ShareFrame, ShareFrameError> ShareFrame::create(std::uint32_t width, std::uint32_t height,
                                                       std::uint64_t stride, std::uint8_t format,
                                                       std::vector<std::uint8_t> pixels) {
  if (width == 0 || height == 0) return err(ShareFrameError::EmptySize);
  // Both limits apply: 16384 x 4096 is exactly 67,108,864 and fits, while 16384 x 16384 is refused
  // for its area.
  if (width > 16384 || height > 16384 || std::uint64_t{width} * height > 67'108'864)
    return err(ShareFrameError::TooLarge);
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (stride < row) return err(ShareFrameError::StrideTooSmall);
  const std::uint64_t rows = height - 1;
  // Dividing first keeps stride * rows + row from wrapping and letting a short buffer through; a
  // single row skips the division by zero.
  if (rows != 0 && stride > (UINT64_MAX - row) / rows) return err(ShareFrameError::PixelsTooShort);
  // The last row needs no padding: 4 x 2 with stride 20 needs 20 + 16 = 36 bytes.
  if (stride * rows + row > pixels.size()) return err(ShareFrameError::PixelsTooShort);
  ShareFrame f;
  f.pixels = std::move(pixels);
  f.stride = stride;
  f.region = DeskRect{0, 0, width, height};
  f.width = width;
  f.height = height;
  f.format = format;
  return f;
}

// The region may differ in size from the pixels; masking scales between the two.
Result<ShareFrame, ShareFrameError> ShareFrame::with_region(ShareFrame frame, DeskRect region) {
  if (region.width == 0 || region.height == 0) return err(ShareFrameError::EmptyRegion);
  frame.region = region;
  return frame;
}

std::vector<core::AppIdentity> curtain_app_list(core::Os os, const core::CurtainSettings& settings) {
  if (!settings.enabled) return {};
  return settings.custom.covered_apps(os);
}

}  // namespace qev::curtain
