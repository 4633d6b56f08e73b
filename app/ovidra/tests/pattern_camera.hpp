#pragma once
// The moving test pattern as a camera, for the preview's pipeline.
#include <chrono>

#include "qev/media/camera_backend.hpp"

namespace qev::app::ovidra::test {

inline media::CameraBackendFactory pattern_camera() {
  return []() -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
    auto clock = media::make_steady_clock();
    return media::make_camera_worker(media::make_pattern_driver(clock),
                                     {false, clock, std::chrono::milliseconds(2000), {}});
  };
}

}  // namespace qev::app::ovidra::test
