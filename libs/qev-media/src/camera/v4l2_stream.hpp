#pragma once
// One V4L2 capture: the mode choice, memory-mapped buffers and streaming.
#include <memory>
#include <string>

#include "qev/media/camera_backend.hpp"
#include "qev/media/camera_mode.hpp"

namespace qev::media::impl {

tavro::support::Result<std::unique_ptr<CameraStream>, CameraError> open_v4l2_stream(
    const std::string& path, const CameraRequest& request);

}  // namespace qev::media::impl
