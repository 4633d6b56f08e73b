#pragma once
// One camera sample to a packed I420 picture (stride = width).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qev/media/camera.hpp"
#include "qev/media/frame_image.hpp"

namespace qev::media {

inline constexpr std::uint32_t kMaxCameraSide = 8192;

// Nothing when the sample does not fit its layout or does not decode.
std::optional<FrameImage> convert_to_i420(std::span<const std::uint8_t> sample,
                                          const FrameLayout& layout, std::uint64_t captured_at);

// The sample with the standard Huffman tables before its scan when it has
// none (many cameras leave them out); the sample itself otherwise.
std::span<const std::uint8_t> with_huffman_tables(std::span<const std::uint8_t> jpeg,
                                                  std::vector<std::uint8_t>& storage);

}  // namespace qev::media
