#pragma once
// A camera backend whose listings follow a script; it has no current camera
// and refuses every capture.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "qev/media/camera_backend.hpp"

namespace qev::app::devices::test {

// Each listing takes the next entry of the script; the last one stays.
class ScriptedBackend final : public media::CameraBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<std::deque<media::CameraList>> script)
      : script_(std::move(script)) {}
  tavro::support::Result<std::vector<media::CameraDevice>, media::CameraError> list_cameras()
      override {
    std::lock_guard lock(mu);
    media::CameraList next = script_->empty() ? media::CameraList{} : script_->front();
    if (script_->size() > 1) script_->pop_front();
    if (auto* e = std::get_if<media::CameraError>(&next)) return tavro::support::err(*e);
    return std::get<std::vector<media::CameraDevice>>(next);
  }
  std::optional<media::CameraDevice> current_camera() const override { return std::nullopt; }
  tavro::support::Result<void, media::CameraError> start_capture(const media::CameraRequest&,
                                                                 media::CameraFrameSink,
                                                                 media::CameraNoticeSink) override {
    return tavro::support::err(media::CameraError{});
  }
  void stop_capture() override {}
  std::mutex mu;

 private:
  std::shared_ptr<std::deque<media::CameraList>> script_;
};

}  // namespace qev::app::devices::test
