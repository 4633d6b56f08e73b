#pragma once
// Access to the cameras: a worker thread ("qev-camera-control") owns every
// device object and serves list, start and stop one by one. What it drives is
// a CameraDriver: V4L2, the moving test pattern of the test modes, or a
// scripted double in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qev/media/camera.hpp"
#include "qev/media/frame_hub.hpp"
#include "tavro/support/result.hpp"

namespace qev::media {

namespace impl {
struct SampleMessage;
}

// An open capture of one device. Used on the worker thread only.
class CameraStream {
 public:
  virtual ~CameraStream() = default;
  virtual FrameLayout layout() const = 0;
  // Waits up to `limit` for the next sample; nothing when none came. The
  // message's bytes stay valid until the next call.
  virtual std::optional<impl::SampleMessage> read(std::chrono::milliseconds limit) = 0;
};

class CameraDriver {
 public:
  virtual ~CameraDriver() = default;
  // Real devices are behind the QEV_NO_REAL_DEVICES gate; synthetic ones are not.
  virtual bool real() const = 0;
  virtual tavro::support::Result<std::vector<CameraDevice>, CameraError> enumerate() = 0;
  // Opens the device, chooses its mode for the request and starts streaming.
  virtual tavro::support::Result<std::unique_ptr<CameraStream>, CameraError> open(
      const CameraDevice& device, const CameraRequest& request) = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  virtual tavro::support::Result<std::vector<CameraDevice>, CameraError> list_cameras() = 0;
  virtual std::optional<CameraDevice> current_camera() const = 0;
  virtual tavro::support::Result<void, CameraError> start_capture(const CameraRequest& request,
                                                                  CameraFrameSink frames,
                                                                  CameraNoticeSink notices) = 0;
  virtual void stop_capture() = 0;
};

struct CameraWorkerOptions {
  // Taken once from the strict gate when the application makes the backend.
  bool devices_disabled = false;
  // Frames are stamped on this clock; the first-frame wait runs on it too.
  std::shared_ptr<MonotonicClock> clock;
  std::chrono::milliseconds first_frame_wait{2000};
};

// The worker over any driver; the driver moves to the worker thread.
std::unique_ptr<CameraBackend> make_camera_worker(std::unique_ptr<CameraDriver> driver,
                                                  CameraWorkerOptions options);

// The cameras of this machine through V4L2.
std::unique_ptr<CameraDriver> make_v4l2_driver();
// One camera, "Test pattern", showing a moving test pattern.
std::unique_ptr<CameraDriver> make_pattern_driver(std::shared_ptr<MonotonicClock> clock);

// The application's backend: the test pattern when QEV_NO_REAL_DEVICES
// switches real devices off, V4L2 otherwise.
std::unique_ptr<CameraBackend> make_camera_backend(std::shared_ptr<MonotonicClock> clock);

// Whether a start was refused access since the last call; clears the mark.
bool take_camera_denied();

// Frames per second a request may ask for.
inline constexpr std::uint32_t kMinCameraFps = 1, kMaxCameraFps = 120;

}  // namespace qev::media
