#pragma once
// The handle through which the application steers one camera: the demand and
// background style, the camera selection, a camera-list listener, the status
// and the camera in use. A pipeline thread ("qev-camera-pipe") turns this
// into captures of a CameraBackend.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qev/media/camera.hpp"
#include "qev/media/camera_backend.hpp"
#include "qev/media/frame_hub.hpp"
#include "tavro/support/result.hpp"

namespace qev::media {

// The owner's callables. All are called with the control's lock held: they
// must return quickly and must not call back into the same control.
struct CameraOutputs {
  std::function<void(FrameImage)> frame_sink;
  std::function<void(bool)> on_delivering;
  std::function<void(const CameraStatus&)> on_status;
  struct Preview {
    std::function<void(FrameImage)> frame;
    std::function<void(bool)> on;
  };
  std::optional<Preview> preview;
};
// A preview output that publishes to one role of the frame hub.
CameraOutputs::Preview hub_preview(std::shared_ptr<HubSink> sink);

using CameraListListener = std::shared_ptr<const std::function<void(const CameraList&)>>;
using SelectionReply =
    std::shared_ptr<const std::function<void(const tavro::support::Result<void, CameraError>&)>>;

struct PipelineConfig {
  CameraRequest request;
  double max_downscale = 3.0;       // below 1 counts as 1
  std::uint32_t delivery_fps = 20;  // 0 counts as 1
};

using CameraBackendFactory =
    std::function<tavro::support::Result<std::unique_ptr<CameraBackend>, CameraError>()>;

namespace impl {
struct ControlShared;
struct WakeChannel;
}  // namespace impl

class CameraControl {
 public:
  // Makes the shared record, tells the owner that nothing is delivered yet
  // and starts the pipeline thread.
  CameraControl(CameraBackendFactory factory, CameraOutputs outputs, std::uint32_t style,
                std::shared_ptr<MonotonicClock> clock, PipelineConfig config);
  // Shuts down and waits for the pipeline thread.
  ~CameraControl();
  CameraControl(const CameraControl&) = delete;
  CameraControl& operator=(const CameraControl&) = delete;

  // Each returns whether the pipeline was notified; false once closed or
  // when the pipeline thread has ended.
  bool set_demand(CameraDemand demand, std::uint32_t style);
  bool set_demand_flags(CameraDemand demand);
  // Answered later through `reply`; a newer selection or closing drops it unanswered.
  bool select_device(std::optional<std::string> id, SelectionReply reply);
  bool set_list_listener(CameraListListener listener);
  bool wake();

  std::optional<CameraDevice> active_device() const;
  CameraStatus status() const;
  // The background effect of the current capture has failed and the pipeline
  // has caught up with the demand: frames arrive but no picture goes out.
  bool background_unavailable() const;

  void shutdown();
  void close_and_join();

 private:
  bool notify();
  std::shared_ptr<impl::ControlShared> shared_;
  std::shared_ptr<impl::WakeChannel> wake_;
  std::thread thread_;
};

// The stop record of a camera preview: states 0 and 1 before a stop, 2 and 3
// the same with the stop mark; waiters watch the counter.
struct StopFlag {
  std::atomic<std::uint8_t> state{0};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t wakeups = 0;
  void raise();
};

}  // namespace qev::media
