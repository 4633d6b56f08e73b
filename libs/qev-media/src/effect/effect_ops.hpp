#pragma once
// The steps of the background effect, callable one by one for the tests.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "effect/model.hpp"
#include "qev/media/frame_image.hpp"

namespace qev::media::impl {

// Bilinear resize of an 8.8 fixed-point plane into bytes, rounded to nearest.
void resize_plane(std::span<const std::uint16_t> src, std::uint32_t sw, std::uint32_t sh,
                  std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh,
                  std::vector<std::uint16_t>& scratch);

// BT.601 limited-range pixel to sRGB components in [0, 1].
Cell yuv_to_rgb(float y, float u, float v);

// Fills `input_picture` from an I420 frame (stride == width).
void prepare_input(SegmentationModel& model, std::span<const std::uint8_t> y,
                   std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                   std::uint32_t width, std::uint32_t height);
// Smooths the network output into `coarse_mask` and enlarges it into `mask_planes`.
void make_mask(SegmentationModel& model, std::span<const float> output, std::uint32_t width,
               std::uint32_t height);
// out = (a * camera + (256 - a) * backdrop) >> 8 over the shortest of the three.
void blend_plane(std::span<const std::uint8_t> camera, std::span<const std::uint8_t> backdrop,
                 std::span<const std::uint8_t> mask, std::vector<std::uint8_t>& out);

// Runs the network on `input_picture`; the result is in the output tensor's slot.
void evaluate(SegmentationModel& model);

// Leaves the backdrop for (style, W, H) in `backdrop_planes`.
void build_backdrop(SegmentationModel& model, const FrameImage& frame, std::uint32_t style,
                    std::uint32_t counter);
std::vector<float> gaussian_kernel(float sigma, std::int32_t r);

// Linear-light colour of a drawn scene (styles 2 to 7) at one cell centre.
Cell scene_color(std::uint32_t style, float w, float h, float x, float y, std::uint32_t counter);
void draw_stars(SegmentationModel& model, std::span<std::uint8_t> y_plane, std::uint32_t width,
                std::uint32_t height);
float srgb_to_linear(float c);
float linear_to_srgb(float c);

// The whole effect on one frame; none when the frame is not plain I420.
// Throws EffectFault on an internal inconsistency.
std::optional<FrameImage> compose_frame(SegmentationModel& model, const FrameImage& frame,
                                        std::uint32_t style);

}  // namespace qev::media::impl
