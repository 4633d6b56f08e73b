#pragma once
// The call's local audio on the route worker: the microphone track of the
// factory, and capture and playout routed to the user's chosen devices by
// the call's audio worker, which the end of the call stops and joins.
#include <memory>

#include "qev/app/calls/calls.hpp"
#include "qev/app/devices/audio_fallback.hpp"
#include "qev/app/devices/audio_route_worker.hpp"

namespace qev::app::devices {

class DeviceCallAudio final : public calls::CallAudio {
 public:
  explicit DeviceCallAudio(std::unique_ptr<AudioRouteWorker> worker);
  void send(std::uint8_t) override {}
  void send_media(std::uint8_t, const engine::MediaHandle&) override {}
  void send_sources(engine::ev::AudioSources sources) override;
  void remote_audio(bool) override {}
  void stop() override;
  std::optional<calls::AudioReport> join() override;
  // The worker's deactivate and activate: the directions with an issue did not follow.
  std::future<std::vector<std::string>> pause() override;
  std::future<std::vector<std::string>> resume() override;
  // The user picked another device during the call.
  bool switch_device(AudioDirection direction, std::string device);

 private:
  std::mutex mu_;
  std::unique_ptr<AudioRouteWorker> worker_;
};

// The final report's route issues as the call service reads them.
calls::AudioReport audio_report_of(const RouteReport& report);

// Makes the call service open each call's audio through the route worker,
// with the microphone and speaker chosen in the settings; the worker's
// outcomes are logged and, when no later switch was asked for meanwhile,
// saved through `save` (none: only logged).
void install_device_audio(surface::App& app, calls::Calls& calls, DeviceSave save = nullptr);

}  // namespace qev::app::devices
