#pragma once
// A camera control without a pipeline: it keeps the last demand and style and
// refuses everything once shut down.
#include "qev/app/devices/call_camera.hpp"

namespace qev::app::devices::test {

class Knob final : public CallCameraControl {
 public:
  bool set_demand(media::CameraDemand d, std::uint32_t s) override {
    demand = d;
    style = s;
    return !closed;
  }
  bool select_device(std::optional<std::string>, media::SelectionReply) override { return !closed; }
  bool wake() override { return !closed; }
  media::CameraStatus status() const override { return {}; }
  std::optional<media::CameraDevice> running_device() const override { return std::nullopt; }
  void shutdown() override { closed = true; }
  void join() override { closed = true; }
  media::CameraDemand demand;
  std::uint32_t style = 0;
  bool closed = false;
};

}  // namespace qev::app::devices::test
