#pragma once
#include <memory>
#include <span>

#include "effect/model.hpp"
#include "qev/media/camera_effect.hpp"
#include "tavro/support/result.hpp"

namespace qev::media::impl {

// Reads a TFLite model of the supported operators into a complete network
// with all working buffers; all or nothing.
tavro::support::Result<std::unique_ptr<SegmentationModel>, ModelLoadError> load_model(
    std::span<const std::uint8_t> bytes);

// Refuses N not a multiple of 8, or weights/bias not of N*K and N values.
tavro::support::Result<MatrixLayer, ModelLoadError> make_matrix_layer(std::uint32_t n, std::uint32_t k,
                                                                      std::span<const float> weights,
                                                                      std::span<const float> bias);

}  // namespace qev::media::impl
