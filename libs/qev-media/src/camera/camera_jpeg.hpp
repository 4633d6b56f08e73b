#pragma once
// Motion JPEG samples to packed I420.
#include <cstdint>
#include <optional>
#include <span>

#include "qev/media/frame_image.hpp"

namespace qev::media::impl {

std::optional<FrameImage> jpeg_to_i420(std::span<const std::uint8_t> sample,
                                       std::uint64_t captured_at);

}  // namespace qev::media::impl
