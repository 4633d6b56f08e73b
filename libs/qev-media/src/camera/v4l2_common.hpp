#pragma once
// Pieces shared by the V4L2 device listing and the V4L2 capture.
#include <string>
#include <string_view>
#include <vector>

#include "qev/media/camera.hpp"

namespace qev::media::impl {

// The error of a failed device call, by its errno.
CameraError v4l2_error(int errnum);
// Labels for the device names in listing order: blank names become
// "Camera"; a repeated label gets " (n)" for its n-th device.
std::vector<std::string> camera_labels(const std::vector<std::string>& names);
// Retries a device call interrupted by a signal; -1 with errno on failure.
int xioctl(int fd, unsigned long request, void* arg);

}  // namespace qev::media::impl
