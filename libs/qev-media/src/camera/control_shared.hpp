#pragma once
// The record a camera control shares with its pipeline thread, and the
// one-token wake-up channel between them.
#include <condition_variable>
#include <mutex>

#include "qev/media/camera_control.hpp"

namespace qev::media::impl {

// Holds at most one token; a full channel counts as notified.
struct WakeChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool token = false;
  bool receiver_gone = false;

  bool send();
  // False when the channel is closed for the receiver (never here: the
  // control keeps its sender until the pipeline has ended).
  void wait_for(std::chrono::milliseconds limit);
  void close_receiver();
};

struct DeviceRequest {
  std::optional<std::string> device;
  SelectionReply reply;
  std::uint64_t serial = 0;
};

struct ControlState {
  std::optional<CameraDevice> active_device;
  std::optional<DeviceRequest> device_request;
  std::optional<CameraStatus> status;
  std::uint64_t demand_serial = 0, demand_seen = 0;
  std::uint64_t device_serial = 0, device_seen = 0;
  CameraListListener list_listener;
  std::uint64_t list_listener_serial = 0;
  std::uint32_t style = 0;
  CameraDemand demand;
  bool closed = false;
  bool wake = false;
  bool delivering = false;
  bool preview_delivering = false;
  bool settled = false;
  bool list_listener_changed = false;

  CameraStatus status_or_off() const {
    return status.value_or(CameraStatus::of(CameraStatusKind::Off));
  }
  bool acknowledged() const { return demand_serial == demand_seen && device_serial == device_seen; }
  bool passes() const { return !closed && demand.active() && acknowledged(); }
};

struct TakenDemand {
  std::uint64_t serial = 0;
  std::uint32_t style = 0;
  CameraDemand demand;
};

struct ControlShared {
  CameraOutputs outputs;
  mutable std::mutex mu;
  ControlState st;

  // Under the lock.
  void stop_delivering();
  void store_and_publish(const CameraStatus& s);

  // The pipeline's way to the owner.
  void forward_frame(FrameImage f);
  void set_delivering(bool on);
  void forward_preview_frame(FrameImage f);
  void set_preview_delivering(bool on);
  void publish_status(const CameraStatus& s);
  std::optional<TakenDemand> take_demand(std::uint64_t selection_serial);
};

}  // namespace qev::media::impl
