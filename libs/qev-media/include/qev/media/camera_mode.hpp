#pragma once
// Choosing a camera's native mode for a requested size and frame rate.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qev/media/camera.hpp"

namespace qev::media {

// Four characters, the first in the lowest byte (the V4L2 pixel-format codes).
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}

struct CameraMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = 0;
  std::uint32_t fps = 0;  // 0: the mode states no rate
  bool operator==(const CameraMode&) const = default;
};

// Name of a code in the diagnostics events ("grey" for unknown codes).
std::string_view mode_codec_name(std::uint32_t code);
// The converter's format of a code; nothing for codes the camera never delivers to us.
std::optional<CameraFormat> camera_format_of(std::uint32_t code);
// Whole frames per second of a frame interval of num/den seconds, rounded; 0 without one.
std::uint32_t fps_of_interval(std::uint32_t numerator, std::uint32_t denominator);

// The best mode, or nothing when none has a known code and a non-zero size.
std::optional<CameraMode> rank_camera_modes(std::span<const CameraMode> modes, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t fps);

}  // namespace qev::media
